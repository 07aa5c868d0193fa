#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace veltrix {

class CookieJar;
class DesktopApps;
class PageApp;
class SaveLedger;
class SavePanel;
class SignInBroker;
class UserSettings;

// The user settings as the page operations change them.
struct PageSettings {
  std::function<UserSettings&()> values;
  std::function<void()> save;
};

// The page operations of one page (main or preview) that are not window
// commands: downloads a native caller awaits from the page, the page's save
// grants, the save panel, the sign-in cookie purge, the sign-in commands, the
// sign-in status for the local server, the update commands and the preview
// relay. Its identity is the page the save ledger grants files to.
//
// Main thread only. Always held in a shared_ptr: asynchronous operations hold
// it weakly and still call their completion when it has gone.
class AppBridge : public std::enable_shared_from_this<AppBridge> {
 public:
  struct Services {
    SaveLedger* ledger = nullptr;  // process-wide
    std::shared_ptr<SavePanel> savePanel;
    std::shared_ptr<CookieJar> cookies;
    std::shared_ptr<SignInBroker> signIn;
    std::shared_ptr<DesktopApps> desktopApps;
    PageSettings settings;
    // The user's Downloads folder, none when there is none.
    std::function<std::optional<std::string>()> downloadsFolder;
  };

  AppBridge(std::weak_ptr<PageApp> app, Services services);
  AppBridge(const AppBridge&) = delete;
  AppBridge& operator=(const AppBridge&) = delete;

  // Whether the page still exists (a grant from the save panel goes only to
  // a page that does). The main page's is always true.
  void setPageOpenTest(std::function<bool()> isPageOpen) { isPageOpen_ = std::move(isPageOpen); }

  // --- Downloads awaited from the page, keyed by the ledger's path key.

  // Starts awaiting a download into `path`, forgetting an earlier outcome,
  // and grants the path to the page as staged. False (nothing awaited) for
  // an empty path or one the ledger does not accept.
  bool beginDownload(const std::string& path);
  // The page's status for `filename`, passed to the ledger; the outcome is
  // recorded, once the ledger has answered, when a download into that path
  // is awaited. `done`, when given, gets the ledger's answer (none for an
  // empty file name), also when this object has gone meanwhile.
  void notifyDownloadProgress(const std::string& filename, const std::string& progress,
                              std::function<void(std::optional<bool>)> done = {});
  // The page went away: its grants end, awaited paths among them fail (once
  // the ledger has answered).
  void abandonSaves();
  // The recorded outcome for an awaited path, taken (the path is no longer
  // awaited), or none while there is none.
  std::optional<bool> takeDownloadOutcome(const std::string& path);
  // Gives up an awaited download: the ledger discards what was written
  // ("failed") and the path is no longer awaited.
  void failDownload(const std::string& path);
  bool isAwaited(const std::string& path) const;

  // --- Commands.

  // One base64 chunk for a path granted to this page; `done` gets true when
  // it is on disk, once the ledger has written it (on the main thread for
  // the process-wide ledger).
  void writeFile(const std::string& path, const std::string& content, std::function<void(bool)> done);

  // The save panel for a suggested file name; `done` gets the chosen path
  // ("" when cancelled), granted to the page as save-as while it is open.
  void getOpenFileName(const std::string& suggestion, std::function<void(std::string)> done);
  // Deletes the sign-in cookies of the profile's web data; `done` after the
  // last deletion.
  void clearAuthCookies(std::function<void()> done);
  // "acquireToken", "acquireTokenSilent" or "signOut" with their text
  // arguments; `done` gets the result text, or a BridgeError (the broker's,
  // or ours when it is off).
  void authenticate(const std::string& command, const nlohmann::json& args,
                    std::function<void(std::string, std::exception_ptr)> done);
  void setLoginStatus(bool signedIn, const std::optional<std::string>& email);
  std::string getPendingUpdateVersion();
  void applyUpdate();
  void openPreview();
  void closePreview();
  void previewToChild(const std::string& payload);
  void previewToParent(const std::string& payload);

  // The identity of this page in the save ledger.
  const void* page() const { return this; }

 private:
  struct CookiePurge;

  std::optional<std::string> key(const std::string& path) const;
  void purgeNext(std::shared_ptr<CookiePurge> purge);

  std::weak_ptr<PageApp> app_;
  Services services_;
  std::function<bool()> isPageOpen_ = [] { return true; };
  std::set<std::string> awaitedDownloads_;
  std::map<std::string, bool> downloadOutcomes_;
};

}  // namespace veltrix
