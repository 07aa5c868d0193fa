/*
 * Carries out a page's requests by passing them to the save ledger, save panel, cookie jar,
 * sign-in broker and application. An awaited download starts in beginDownload(), gets its outcome
 * through notifyDownloadProgress() or abandonSaves(), and ends in takeDownloadOutcome() or
 * failDownload(). Both download containers use the ledger's path key, so these calls meet on the
 * same entry. Callbacks hold the bridge weakly, and the application is locked anew for each use,
 * because either may go away while an operation runs.
 */
#include "pagecmd/app_bridge.h"

#include <filesystem>
#include <vector>

#include "documents/save_ledger.h"
#include "foundation/log.h"
#include "pagecmd/cookie_jar.h"
#include "pagecmd/page_app.h"
#include "pagecmd/page_arguments.h"
#include "pagecmd/page_services.h"
#include "pagecmd/save_panel.h"
#include "appcore/launch_arguments.h"
#include "appcore/managed_server.h"
#include "appcore/user_settings.h"

namespace veltrix {

// The state of one cookie purge, shared by the deletion callbacks so that it outlives each
// purgeNext() call and, if need be, the bridge. `next` is the first cookie not yet looked at.
struct AppBridge::CookiePurge {
  std::vector<StoredCookie> cookies;
  std::size_t next = 0;
  int cleared = 0;
  std::function<void()> done;
};

AppBridge::AppBridge(std::weak_ptr<PageApp> app, Services services)
    : app_(std::move(app)), services_(std::move(services)) {}

std::optional<std::string> AppBridge::key(const std::string& path) const { return services_.ledger->pathKey(path); }

bool AppBridge::beginDownload(const std::string& path) {
  if (path.empty()) {
    return false;
  }
  const auto pathKey = key(path);
  if (pathKey) {
    // Without this, takeDownloadOutcome() could return the result of an earlier download into the
    // same path.
    downloadOutcomes_.erase(*pathKey);
    awaitedDownloads_.insert(*pathKey);
  }
  // A path the ledger does not accept is refused there, with its warning.
  services_.ledger->issue(page(), path, SaveKind::staged);
  return pathKey.has_value();
}

void AppBridge::notifyDownloadProgress(const std::string& filename, const std::string& progress,
                                       std::function<void(std::optional<bool>)> done) {
  if (filename.empty()) {
    if (done) done(std::nullopt);
    return;
  }
  std::weak_ptr<AppBridge> weak = weak_from_this();
  services_.ledger->notify(page(), filename, progress, [weak, filename, done = std::move(done)](std::optional<bool> outcome) {
    // Runs before the outcome is recorded, so a takeDownloadOutcome() from inside it does not see
    // this outcome yet.
    if (done) done(outcome);
    // Locked only after `done`, which may itself have released the last reference to the bridge.
    auto self = weak.lock();
    if (!self || !outcome) {
      return;
    }
    // The ledger matched the grant by its key, so the waiter is found by the
    // same key, however the page wrote the path.
    if (const auto pathKey = self->key(filename); pathKey && self->awaitedDownloads_.contains(*pathKey)) {
      // Outcomes for paths nobody awaits are dropped, so the map does not fill up with results
      // that would never be taken. A newer outcome replaces one not yet taken.
      self->downloadOutcomes_[*pathKey] = *outcome;
    }
  });
}

void AppBridge::abandonSaves() {
  std::weak_ptr<AppBridge> weak = weak_from_this();
  services_.ledger->abandon(page(), [weak](std::vector<std::string> paths) {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    for (const std::string& path : paths) {
      if (const auto pathKey = self->key(path); pathKey && self->awaitedDownloads_.contains(*pathKey)) {
        // Recorded as a failure rather than just forgotten, so that a caller asking
        // takeDownloadOutcome() gets false instead of waiting on.
        self->downloadOutcomes_[*pathKey] = false;
      }
    }
  });
}

// None means either that no outcome has arrived or that the ledger has no key for the path;
// isAwaited() tells the two apart.
std::optional<bool> AppBridge::takeDownloadOutcome(const std::string& path) {
  const auto pathKey = key(path);
  if (!pathKey) {
    return std::nullopt;
  }
  const auto it = downloadOutcomes_.find(*pathKey);
  if (it == downloadOutcomes_.end()) {
    return std::nullopt;
  }
  const bool outcome = it->second;
  downloadOutcomes_.erase(it);
  // Ends the wait together with the outcome: a second call returns none, and a late status for
  // this path is no longer recorded.
  awaitedDownloads_.erase(*pathKey);
  return outcome;
}

void AppBridge::failDownload(const std::string& path) {
  // Goes straight to the ledger instead of through notifyDownloadProgress(), so the failure is not
  // recorded as an outcome for a caller that has already given up.
  services_.ledger->notify(page(), path, "failed", [](std::optional<bool>) {});
  if (const auto pathKey = key(path)) {
    awaitedDownloads_.erase(*pathKey);
    downloadOutcomes_.erase(*pathKey);
  }
}

bool AppBridge::isAwaited(const std::string& path) const {
  const auto pathKey = key(path);
  return pathKey && awaitedDownloads_.contains(*pathKey);
}

void AppBridge::writeFile(const std::string& path, const std::string& content, std::function<void(bool)> done) {
  services_.ledger->write(page(), path, content, std::move(done));
}

void AppBridge::getOpenFileName(const std::string& suggestion, std::function<void(std::string)> done) {
  if (services_.savePanel == nullptr || services_.desktopApps == nullptr) {
    // Without a panel the caller sees the same empty path as after a cancel.
    done("");
    return;
  }
  const UserSettings& settings = services_.settings.values();
  const auto request = savePanelRequest(suggestion, settings.lastPath,
                                        services_.downloadsFolder ? services_.downloadsFolder() : std::nullopt,
                                        *services_.desktopApps);
  std::weak_ptr<AppBridge> weak = weak_from_this();
  // The user's choice of folder is kept even when the page has gone away
  // while the panel was open.
  services_.savePanel->run(request, [weak, settings = services_.settings,
                                     done = std::move(done)](std::optional<std::string> chosen) {
    if (!chosen || chosen->empty()) {
      done("");
      return;
    }
    // Keeps the folder alone: "/home/u/Docs/a.pdf" is remembered as "/home/u/Docs" and goes into
    // the next panel request.
    settings.values().lastPath = std::filesystem::path(*chosen).parent_path().string();
    settings.save();
    auto self = weak.lock();
    if (!self) {
      done(*chosen);  // the page went away meanwhile: no grant
      return;
    }
    // Tested when the choice arrives, not when the panel opens, since the page may close in
    // between. The grant is issued before `done`, so a write started from there comes after it.
    if (self->isPageOpen_()) {
      self->services_.ledger->issue(self->page(), *chosen, SaveKind::saveAs);
    }
    done(*chosen);
  });
}

void AppBridge::clearAuthCookies(std::function<void()> done) {
  if (services_.cookies == nullptr) {
    done();
    return;
  }
  std::weak_ptr<AppBridge> weak = weak_from_this();
  services_.cookies->allCookies([weak, done = std::move(done)](std::vector<StoredCookie> cookies) mutable {
    auto self = weak.lock();
    if (!self) {
      // Nothing has been deleted at this point, but the caller still gets its completion.
      done();
      return;
    }
    auto purge = std::make_shared<CookiePurge>();
    purge->cookies = std::move(cookies);
    purge->done = std::move(done);
    self->purgeNext(std::move(purge));
  });
}

// Starts at most one deletion and returns; the deletion's callback calls it again for the rest.
// With sign-in cookies at positions 0 and 2 of three, the first call removes 0, the second skips 1
// and removes 2, and the third finds the list used up, logs 2 and calls `done`.
void AppBridge::purgeNext(std::shared_ptr<CookiePurge> purge) {
  // One deletion at a time, each awaited before the next cookie is looked at.
  while (purge->next < purge->cookies.size()) {
    // The index moves on before the deletion starts, so the callback resumes at the following
    // cookie. The reference stays valid because the callback shares ownership of the list.
    const StoredCookie& cookie = purge->cookies[purge->next++];
    if (!isSignInCookieDomain(cookie.domain)) {
      continue;
    }
    std::weak_ptr<AppBridge> weak = weak_from_this();
    services_.cookies->remove(cookie, [weak, purge] {
      ++purge->cleared;
      if (auto self = weak.lock()) {
        self->purgeNext(purge);
      } else {
        // Without the bridge the remaining cookies are left alone, but `done` is still called.
        purge->done();
      }
    });
    return;
  }
  Log().info("Cleared " + std::to_string(purge->cleared) + " AAD cookie(s)");
  purge->done();
}

void AppBridge::authenticate(const std::string& command, const nlohmann::json& args,
                             std::function<void(std::string, std::exception_ptr)> done) {
  SignInBroker* broker = services_.signIn.get();
  if (broker == nullptr || !broker->isEnabled()) {
    // The error travels through the callback rather than being thrown, so callers have one place
    // to handle failure.
    done({}, std::make_exception_ptr(BridgeError("[" + command + "] The sign-in broker is not turned on")));
    return;
  }
  const auto arg = [&](const char* name) { return PageArguments::text(args, name, ""); };
  if (command == "acquireToken") {
    broker->acquireToken(arg("clientId"), arg("scopesJson"), arg("loginHint"), arg("claims"), std::move(done));
  } else if (command == "acquireTokenSilent") {
    broker->acquireTokenSilent(arg("clientId"), arg("scopesJson"), arg("username"), arg("claims"), std::move(done));
  } else {
    // Any name other than the two above ends here as a sign-out, so callers must pass only the
    // three commands.
    broker->signOut(arg("clientId"), arg("username"), std::move(done));
  }
}

void AppBridge::setLoginStatus(bool signedIn, const std::optional<std::string>& email) {
  Log().info(std::string("AppBridge.setLoginStatus(signedIn=") + (signedIn ? "true" : "false") +
             ", email=" + email.value_or("nil") + ")");
  auto app = app_.lock();
  ManagedServer* server = app ? app->localServer() : nullptr;
  if (server == nullptr) {
    return;
  }
  // The status is set before the address is looked at: a sign-in with an unusable address still
  // counts as signed in, but pins no owner.
  server->setSignedIn(signedIn);
  if (!signedIn) {
    // Present but empty: the server has no owner until the page reports one.
    server->setEmail(std::string());
    return;
  }
  if (isValidOwnerAddress(email)) {
    app->pinOwner(*email, *server);
  }
}

// An empty text stands for no application or no updater.
std::string AppBridge::getPendingUpdateVersion() {
  auto app = app_.lock();
  UpdateCommands* updater = app ? app->updater() : nullptr;
  return updater != nullptr ? updater->pendingVersion() : std::string();
}

void AppBridge::applyUpdate() {
  auto app = app_.lock();
  if (!app) {
    return;
  }
  UpdateCommands* updater = app->updater();
  if (updater == nullptr) {
    app->showUpdateFailedAlert();
    return;
  }
  // Captures the application rather than the bridge, so the result is acted on even if the page
  // closes first. The application quits only once the installer has been launched; any other
  // result leaves it running and shows the alert.
  updater->applyUpdate([weak = app_](ApplyResult result) {
    auto app = weak.lock();
    if (!app) return;
    if (result == ApplyResult::installerLaunched) {
      app->terminate();
    } else {
      app->showUpdateFailedAlert();
    }
  });
}

void AppBridge::openPreview() {
  if (auto app = app_.lock()) {
    app->openPreviewWindow();
  }
}

void AppBridge::closePreview() {
  if (auto app = app_.lock()) {
    app->closePreview();
  }
}

// Relays the main page's payload to the preview unchanged; previewToParent() is the way back. Once
// the application is gone the payload is dropped without an error.
void AppBridge::previewToChild(const std::string& payload) {
  if (auto app = app_.lock()) {
    app->deliverToPreview(payload);
  }
}

void AppBridge::previewToParent(const std::string& payload) {
  if (auto app = app_.lock()) {
    app->deliverToMainPage(payload);
  }
}

}  // namespace veltrix
