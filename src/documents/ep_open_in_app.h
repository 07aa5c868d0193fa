#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "foundation/file_type_info.h"
#include "http/http_response.h"
#include "server/endpoint.h"

namespace veltrix {

class DesktopApps;
class FileTypeLookup;
class HttpRequest;
class HttpResponse;
class PageDriver;
class ShellExecutor;
class NotificationBroadcaster;
class OpenedCopies;
class RunningApp;

// The native picker of an application for a file. Main thread only.
class AppPicker {
 public:
  virtual ~AppPicker() = default;
  // Shows the picker for the file, of content type `contentType`, and
  // returns; `done` runs once on the main thread when it closes, with the
  // desktop-file ID of the chosen application or none. When a picker is
  // already shown, brings that one to the front and answers false (`done`
  // never runs).
  virtual bool choose(const std::string& filePath, const std::string& contentType,
                      std::function<void(std::optional<std::string>)> done) = 0;
};

// What the endpoint asks of the desktop.
struct OpenInAppDesktop {
  // Blocking; any thread.
  std::function<FileTypeInfo(const std::string& extension)> fileType;
  // Opens a path or an https address with the application `appId`, which
  // must be one of the target's type (ShellExecutor::openWithApp). Blocking.
  std::function<std::shared_ptr<RunningApp>(const std::string& target, const std::string& appId)> openWithApp;
  // Opens a path or an address with the default application of `info`, else
  // the desktop's default (ShellExecutor::open). Blocking.
  std::function<std::shared_ptr<RunningApp>(const std::string& target, const FileTypeInfo& info)> openDefault;
  // Launches the application the user picked, as it is, with the file. Main thread.
  std::function<std::shared_ptr<RunningApp>(const std::string& path, const std::string& appId)> launchPicked;
  // The base name of the application's executable; none when unknown. Blocking.
  std::function<std::optional<std::string>(const std::string& appId)> executableName;
  // The content type of a local file, by name and content. Blocking.
  std::function<std::optional<std::string>(const std::string& path)> contentTypeOfFile;
  // True when the file holds a program or an installer. Blocking.
  std::function<bool(const std::string& path)> holdsExecutable;
  // Hands a URL to the desktop's handler of its scheme, with activation, so
  // that the application comes to the front; false when none took it. Main thread.
  std::function<bool(const std::string& url)> openSchemeUrl;
  // Asks the desktop's software store for applications that open files with
  // this extension. Called on the main thread; `done` runs once, on any
  // thread, with true once the store has accepted the request (it answers
  // only when the user is done, which nobody waits for) and false when there
  // is no store or it refused.
  std::function<void(const std::string& extension, std::function<void(bool)> done)> storeSearch;
  // Main thread; none: the picker is not offered.
  std::shared_ptr<AppPicker> picker;
  // The folder under which copies get folders of their own; none when it
  // cannot be had. Any thread.
  std::function<std::optional<std::filesystem::path>()> copiesFolder;
  // Lower-cased desktop-file IDs (without ".desktop") and executable names
  // of the applications that open SharePoint addresses themselves. Any thread.
  std::function<const std::set<std::string>&()> sharePointApps;
  // Deletes the copies' folders when their applications are done.
  OpenedCopies* copies = nullptr;
  // Where "openWithPickerClosed" goes.
  std::shared_ptr<NotificationBroadcaster> events;
  // The main page, which downloads the copies; none: no copy can be had.
  std::shared_ptr<PageDriver> page;
};

// GET /api/open/<download URL>?address=<web address>&handler=<application>:
// opens a cloud document in a native application. An Office document at a
// trusted SharePoint Online address is handed to Office by URL; an
// application known to open such addresses gets the address; otherwise the
// page downloads a copy into a folder of its own, which is opened with the
// chosen or default application (or the application the user picks, with
// handler "__choose_another_app__") and deleted when that application is
// done. Handler "__search_microsoft_store__" opens the software store for
// the extension.
//
// Handlers run on the server's event loop; blocking desktop work runs on the
// server's blocking threads, the hand-off, the store and the picker on the
// main thread. The answer never waits for the user.
class EPOpenInApp : public IEndPoint {
 public:
  static constexpr const char* kSearchStore = "__search_microsoft_store__";
  static constexpr const char* kChooseApp = "__choose_another_app__";
  static constexpr const char* kFolderName = "quorvale-open";

  explicit EPOpenInApp(OpenInAppDesktop desktop);

  EndPointType type() const override { return EndPointType::get; }
  std::string endPoint() const override { return "/api/open/*"; }
  void registerOn(Router& routes, const std::shared_ptr<LocalServer>& server) override;

  // What the GIO desktop is made over; each must outlive the endpoint.
  struct DesktopServices {
    DesktopApps* apps = nullptr;  // the desktop's registry and launcher
    const ShellExecutor* shell = nullptr;
    const FileTypeLookup* fileTypes = nullptr;  // needs no icons
    OpenedCopies* copies = nullptr;
    // Where downloaded copies go (the large-file temporary folder); none
    // when it is unusable.
    std::function<std::optional<std::filesystem::path>()> copiesFolder;
    // The folder of the shipped files, whose "appdata.json" names the apps
    // that take SharePoint addresses; empty when there are none.
    std::filesystem::path resourceFolder;
  };

  // The GIO desktop over `services`, without the parts that need the display
  // (hand-off URLs go to GIO's default launch context; no picker) and
  // without the event channel and the page; the shell adds those.
  static OpenInAppDesktop gioDesktop(const DesktopServices& services);

  // The lower-cased names of "appsSupportSharePoint" in the JSON file, and
  // the info line "Loaded <n> apps from <path>"; none when the file cannot
  // be read or is not an object with that array of texts.
  static std::optional<std::set<std::string>> loadSharePointApps(const std::filesystem::path& file);

 private:
  struct Request;
  static boost::asio::awaitable<HttpResponse> serve(std::shared_ptr<const OpenInAppDesktop> desktop,
                                                    HttpRequest& request);
  std::shared_ptr<const OpenInAppDesktop> desktop_;
};

}  // namespace veltrix
