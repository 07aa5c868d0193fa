/*
 * Opens a document of the page in a desktop application. serve() tries a series of routes and
 * returns at the first that settles the request: a store search, a hand-off to Office by URL
 * scheme, the address given straight to the application, and last a downloaded copy, opened
 * directly or through a picker. The steps share one Request through a shared_ptr, because their
 * closures run on worker threads and the main thread. A failed Office hand-off rules out passing
 * the address and leads to the copy.
 */
#include "documents/ep_open_in_app.h"

#include <glib.h>

#include <fstream>
#include <sstream>

#include "documents/office_handoff.h"
#include "documents/open_request.h"
#include "documents/opened_copies.h"
#include "foundation/desktop_apps.h"
#include "foundation/file_names.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "foundation/text.h"
#include "http/blocking_work.h"
#include "http/completion_awaitable.h"
#include "http/json_responder.h"
#include "http/main_thread_awaitable.h"
#include "http/router.h"
#include "server/page_driver.h"
#include "session/notification_broadcaster.h"

namespace veltrix {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One day (24 x 60 x 60 seconds), the age given to sweepStale() before a new copy is made.
constexpr std::chrono::seconds kStaleAfter{86400};

HttpResponse refuse(const std::string& text, const HttpRequest& request) {
  return respond({{"error", text}}, 400, request);
}

HttpResponse opened(const std::string& message, const HttpRequest& request) {
  return respond({{"success", true}, {"message", message}}, 200, request);
}

std::string newUuid() {
  g_autofree char* uuid = g_uuid_string_random();
  std::string text(uuid);
  for (char& c : text) c = g_ascii_toupper(c);
  return text;
}

std::string withoutDesktopSuffix(std::string id) {
  // The suffix is 8 characters long, so "editor.desktop" becomes "editor"; an ID without it comes
  // back unchanged.
  if (id.ends_with(".desktop")) id.resize(id.size() - 8);
  return id;
}

// The entry of `handlers` that `handler` names, compared ignoring ASCII case.
std::optional<VerbHandler> selectedApp(const FileTypeInfo& info, const std::optional<std::string>& handler) {
  if (!handler) return std::nullopt;
  for (const VerbHandler& entry : info.openHandlers) {
    if (g_ascii_strcasecmp(entry.name.c_str(), handler->c_str()) == 0) return entry;
  }
  // A handler that matches no entry ends like no handler at all: serve() goes on with the default
  // application.
  return std::nullopt;
}

std::optional<std::string> defaultAppId(const FileTypeInfo& info) {
  // Without a default URL, no entry is reported even if one is flagged as default, and
  // shouldDownload() then asks for a copy.
  if (!info.defaultAppURL) return std::nullopt;
  for (const VerbHandler& entry : info.openHandlers) {
    if (entry.isDefault) return entry.name;
  }
  return std::nullopt;
}

}  // namespace

// Shared ownership lets running requests and closures posted to the main thread keep the hooks
// after the endpoint itself is gone.
EPOpenInApp::EPOpenInApp(OpenInAppDesktop desktop)
    : desktop_(std::make_shared<const OpenInAppDesktop>(std::move(desktop))) {}

std::optional<std::set<std::string>> EPOpenInApp::loadSharePointApps(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  // With exceptions switched off, malformed JSON yields a discarded value, which fails the object
  // test below.
  const json document = json::parse(content.str(), nullptr, false);
  if (!document.is_object()) return std::nullopt;
  const auto list = document.find("appsSupportSharePoint");
  if (list == document.end() || !list->is_array()) return std::nullopt;
  std::set<std::string> names;
  for (const json& name : *list) {
    // One entry that is not a string rejects the whole list, so a caller gets either the complete
    // set or nothing. An empty array gives an empty set, not nullopt.
    if (!name.is_string()) return std::nullopt;
    // Lower case is what shouldDownload() searches for. Duplicates merge: "Editor" and "editor"
    // leave one name in the set, though the log line counts two.
    names.insert(text::lowerCase(name.get<std::string>()));
  }
  Log().info("Loaded " + std::to_string(list->size()) + " apps from " + file.string());
  return names;
}

// The state of one request, shared by the steps of the handler.
struct EPOpenInApp::Request {
  std::shared_ptr<const OpenInAppDesktop> desktop;
  std::string downloadUrl;
  std::optional<std::string> address;  // the address URL
  OpenRequest::DocumentName name;
  std::optional<std::string> handler;
  FileTypeInfo info;
  std::optional<VerbHandler> selected;

  // Whether the application must get a copy rather than the address.
  bool shouldDownload(const std::optional<std::string>& appId) const {
    // With no known application there is nothing to check against the list, so a copy is used.
    if (!appId) return true;
    const std::set<std::string> none;
    // Without the hook the set is empty, so no application counts as listed and the answer is a
    // copy.
    const auto& apps = desktop->sharePointApps ? desktop->sharePointApps() : none;
    bool listed = apps.contains(text::lowerCase(withoutDesktopSuffix(*appId)));
    // The executable's name is a second chance when the ID is not listed. For
    // "org.example.writer.desktop" the set is searched for "org.example.writer"; if it holds only
    // "writer", an executable of that name still makes the application listed.
    if (!listed && desktop->executableName) {
      if (const auto executable = desktop->executableName(*appId)) listed = apps.contains(text::lowerCase(*executable));
    }
    const bool answer = !listed;
    Log().verbose("File extension '" + info.extensionName + "' supported for download: " + (answer ? "true" : "false"));
    return answer;
  }
};

namespace {

// Hands the document to Office with `scheme`; true when Office took it.
asio::awaitable<bool> handOff(std::shared_ptr<const OpenInAppDesktop> desktop, std::string address,
                              std::string scheme) {
  // Both strings are taken by value so that the coroutine owns them while suspended. An address
  // that yields no hand-off URL counts as a failed hand-off, as does a missing openSchemeUrl hook
  // below.
  const auto url = OfficeHandoff::handoffUrl(scheme, address);
  if (!url) co_return false;
  Log().info("Office URL handoff: " + logSafeUrl(*url));
  auto open = [desktop, url = *url] { return desktop->openSchemeUrl && desktop->openSchemeUrl(url); };
  co_return co_await onMainThread(std::move(open));
}

}  // namespace

// GCC 12 inlines Asio's recycling frame allocator into this large coroutine
// and then takes its operator delete for a mismatch with the plain operator
// new inside it (-Wmismatched-new-delete). Both come from the same
// allocator; remove once the compiler no longer reports it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<HttpResponse> EPOpenInApp::serve(std::shared_ptr<const OpenInAppDesktop> desktop, HttpRequest& request) {
  {
    auto state = std::make_shared<Request>();
    state->desktop = desktop;
    const std::string rawPath = request.catchAllRaw();
    const std::string addressText = request.query("address").value_or("");
    state->handler = request.query("handler");
    // An empty "handler=" means the same as leaving the parameter out: the default application.
    if (state->handler && state->handler->empty()) state->handler.reset();
    Log().info("Received request to open URL: " + logSafeUrl(rawPath) + " with address: " + logSafeUrl(addressText) +
               ", handler: " + (state->handler ? OpenRequest::logSafeText(*state->handler) : "(default)"));
    if (rawPath.empty()) co_return refuse("URL is required", request);

    state->downloadUrl = OpenRequest::downloadUrl(rawPath);
    if (!OpenRequest::isUrl(state->downloadUrl)) {
      Log().error("Invalid URL format: " + logSafeUrl(state->downloadUrl));
      co_return refuse("Invalid URL format", request);
    }
    state->address = OpenRequest::addressUrl(addressText);
    // The name comes from the address, not from the download URL. It decides the extension, the
    // executable check and the name of any copy.
    state->name = OpenRequest::documentName(state->address);
    const std::string& fileName = state->name.fileName;
    // This check sees only the name and runs before anything is fetched; the content is examined
    // after the download.
    if (FileNames::isExecutable(fileName)) {
      Log().warning("Open in app refused: an executable type: " + OpenRequest::logSafeText(fileName));
      co_return refuse("File type not supported", request);
    }
    const std::string extension = state->name.extension.value_or("");

    // The search ends the request here, before the type lookup, so it also serves an extension
    // that no installed application handles.
    if (state->handler == kSearchStore) {
      if (extension.empty()) co_return refuse("Extension required for store search", request);
      auto search = [desktop, extension](std::function<void(bool)> done) {
        if (desktop->storeSearch) {
          desktop->storeSearch(extension, done);
        } else {
          // The awaiting coroutine takes its result from this callback, so it is called even
          // without a search hook.
          done(false);
        }
      };
      const bool searched = co_await awaitCompletionOnMain<bool>(std::move(search));
      if (!searched) {
        Log().error("Failed to open App Store URL: InstallMimeTypes for ." + OpenRequest::logSafeText(extension));
        co_return refuse("Failed to open the App Store", request);
      }
      co_return opened("Opened App Store for ." + extension, request);
    }

    bool handOffFailed = false;
    // Only an https address may be handed to an application.
    const bool httpsAddress = state->address && OpenRequest::isHttps(*state->address);
    // With no handler named, the extension alone picks the Office scheme. This comes before the
    // type lookup, so the type need not be registered on the desktop.
    if (!state->handler && state->address && state->name.extension) {
      if (const auto scheme = OfficeHandoff::schemeForExtension(extension)) {
        const bool handedOff = co_await handOff(desktop, *state->address, *scheme);
        if (handedOff) co_return opened("Opened via " + *scheme, request);
        handOffFailed = true;
      }
    }

    auto lookUp = [state] {
      return state->name.extension ? state->desktop->fileType(*state->name.extension) : FileTypeInfo::unknown();
    };
    state->info = co_await runBlocking(request, std::move(lookUp));
    const bool choose = state->handler == kChooseApp;
    // The picker may go on with an unregistered type, since the user names the application there.
    if (!state->info.isRegistered && !choose) co_return refuse("No handler associated with ." + extension, request);
    state->selected = selectedApp(state->info, state->handler);

    if (state->selected && state->address) {
      // Here the chosen application, not the extension, decides the scheme. A named handler
      // skipped the attempt above, so one request makes at most one hand-off.
      if (const auto scheme = OfficeHandoff::schemeForApp(state->selected->name)) {
        const bool handedOff = co_await handOff(desktop, *state->address, *scheme);
        if (handedOff) co_return opened("Opened via " + *scheme, request);
        handOffFailed = true;
      }
    }

    // A copy is the default; the address is considered only with an extension, an https address
    // and no failed hand-off. An http address for "report.docx" therefore leads to a copy even
    // when the application is listed.
    bool needsDownload = true;
    if (!extension.empty() && !handOffFailed && httpsAddress) {
      const auto appId = state->selected ? std::optional<std::string>(state->selected->name) : defaultAppId(state->info);
      needsDownload = state->shouldDownload(appId);
    }

    // The picker works on a copy even when the application could take the address. Reaching the
    // body also proves that the address is set, because needsDownload turns false only under the
    // https condition above, so the closure may dereference it.
    if (!needsDownload && !choose) {
      auto openAddress = [state] {
        if (state->selected) return state->desktop->openWithApp(*state->address, state->selected->name);
        return state->desktop->openDefault(*state->address, state->info);
      };
      co_await runBlocking(request, std::move(openAddress));
      co_return opened("Opened URL: " + *state->address, request);
    }

    // A copy, in a folder of its own.
    const auto base = desktop->copiesFolder ? desktop->copiesFolder() : std::nullopt;
    OpenedCopy copy;
    if (base) {
      if (desktop->copies) desktop->copies->sweepStale(*base / kFolderName, kStaleAfter);
      // A fresh folder for each copy lets two documents of the same name exist side by side, and
      // lets cleanup remove the whole folder without touching another copy.
      copy.folder = *base / kFolderName / newUuid();
      copy.file = copy.folder / fileName;
      auto makeFolder = [folder = copy.folder] {
        std::error_code ec;
        fs::create_directories(folder, ec);
        fs::permissions(folder, fs::perms::owner_all, ec);
        return true;
      };
      co_await runBlocking(request, std::move(makeFolder));
    }
    bool downloaded = false;
    auto utils = desktop->page ? desktop->page->scripts() : nullptr;
    // The page itself fetches the document into the copy's path. Without a copies folder or page
    // scripts, downloaded stays false and the request is refused below.
    if (base && utils) downloaded = co_await utils->download(state->downloadUrl, copy.file.string());
    if (!downloaded) {
      if (base) OpenedCopies::removeQuietly(copy.folder);
      co_return refuse("File type not supported", request);
    }
    // Returns 0 for a usable copy, 1 when it is missing or not a regular file, and 2 when it holds
    // an executable. symlink_status() does not follow links, so a symbolic link gives 1.
    auto check = [state, copy]() -> int {
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(copy.file, ec))) return 1;
      return state->desktop->holdsExecutable && state->desktop->holdsExecutable(copy.file.string()) ? 2 : 0;
    };
    const int fault = co_await runBlocking(request, std::move(check));
    if (fault == 1) {
      Log().error("Download reported success but file is missing: " + copy.file.string());
    } else if (fault == 2) {
      Log().warning("Open in app refused: the download holds a program or an installer: " + copy.file.string());
    }
    // Both faults get the same answer as a failed download; only the log tells them apart.
    if (fault != 0) {
      OpenedCopies::removeQuietly(copy.folder);
      co_return refuse("File type not supported", request);
    }

    if (choose) {
      auto typeOf = [state, copy] {
        auto type = state->desktop->contentTypeOfFile ? state->desktop->contentTypeOfFile(copy.file.string())
                                                      : std::nullopt;
        // The generic type stands in when the hook is missing or finds no type, so the picker
        // always receives one.
        return type.value_or("application/octet-stream");
      };
      std::string contentType = co_await runBlocking(request, std::move(typeOf));
      // The picker lives on the main thread; the copy's disk work does not.
      auto remove = [desktop](const fs::path& folder) {
        if (desktop->copies) {
          desktop->copies->remove(folder);
        } else {
          OpenedCopies::removeQuietly(folder);
        }
      };
      // The request is answered without waiting for the user, so the posted closures carry the
      // copy from here on. It is removed when there is no picker, when choose() refuses, or when
      // no application is picked or can be launched.
      postToMain([desktop, copy, contentType, remove] {
        if (!desktop->picker) {
          remove(copy.folder);
          return;
        }
        auto closed = [desktop, copy, remove](std::optional<std::string> appId) {
          // Sent for a cancelled picker as well as for a choice, before either is acted on.
          if (desktop->events) desktop->events->emit("openWithPickerClosed");
          if (!appId || !desktop->launchPicked) {
            remove(copy.folder);
            return;
          }
          auto launch = [desktop, copy, appId = *appId] {
            auto app = desktop->launchPicked(copy.file.string(), appId);
            if (desktop->copies) desktop->copies->scheduleCleanup(copy, app);
          };
          // In both branches the copy is noted before the launch, so before the application can
          // touch it. noteOpenedThen() takes the launch as its continuation; without the copies
          // object both steps run right here.
          if (desktop->copies) {
            desktop->copies->noteOpenedThen(copy, std::move(launch));
          } else {
            OpenedCopies::noteOpened(copy);
            launch();
          }
        };
        if (!desktop->picker->choose(copy.file.string(), contentType, std::move(closed))) {
          remove(copy.folder);
        }
      });
      co_return respond({{"success", true}, {"pickerShown", true}, {"message", "Showing picker for: " + copy.file.string()}},
                        200, request);
    }

    // This closure runs on a worker, so it can note the copy directly instead of through
    // noteOpenedThen(). The application returned by the launch goes to scheduleCleanup() together
    // with the copy.
    auto openCopy = [state, copy] {
      OpenedCopies::noteOpened(copy);
      auto app = state->selected ? state->desktop->openWithApp(copy.file.string(), state->selected->name)
                                 : state->desktop->openDefault(copy.file.string(), state->info);
      if (state->desktop->copies) state->desktop->copies->scheduleCleanup(copy, app);
      return true;
    };
    co_await runBlocking(request, std::move(openCopy));
    co_return opened("Opened URL: " + copy.file.string(), request);
  }
}

#pragma GCC diagnostic pop

void EPOpenInApp::registerOn(Router& routes, const std::shared_ptr<LocalServer>&) {
  // serve() takes the shared_ptr by value, so each coroutine holds its own reference to the hooks
  // while it is suspended.
  routes.get("/api/open/**", [desktop = desktop_](HttpRequest& request) { return serve(desktop, request); });
}

}  // namespace veltrix
