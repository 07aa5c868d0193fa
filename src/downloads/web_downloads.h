#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/localization.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace veltrix {

class DesktopApps;
class DesktopNotifications;
class DownloadDialog;
class DownloadsIndicator;

// The downloads of every view on one web context (an attachment, a page's
// <a download> of a blob: or data: URL, from any frame): each asks where
// through the save dialog, starting in the user's Downloads folder with the
// plain form of the suggested name (DownloadNames), unless a managed folder
// takes them without asking. The engine writes into a partial file beside
// the target in its network process, off our main thread; at the end the
// partial file is renamed to the target (never over a file the user did not
// choose to replace: then "name (1).ext"), and a cancel or failure removes
// it and says why. Progress and the end show in the indicator of the window
// whose view started the download; a download that ends while its window is
// not focused is also told by a desktop notification whose click shows the
// file in the file manager.
//
// Main thread only. Destroying it cancels nothing that runs; its handlers
// are disconnected.
class WebDownloads {
 public:
  struct Options {
    WebKitWebContext* context = nullptr;  // required
    std::shared_ptr<DownloadDialog> dialog;
    // Saves without asking, into this folder (the managed setting).
    std::optional<std::filesystem::path> managedFolder;
    // The user's Downloads folder, where the dialog starts; none: home.
    std::function<std::optional<std::string>()> downloadsFolder;
    // Made at the first notification; none: no notifications.
    std::function<std::shared_ptr<DesktopNotifications>()> notifications;
    std::shared_ptr<DesktopApps> desktopApps;  // shows a file in its folder
    Localization texts;
  };

  explicit WebDownloads(Options options);
  ~WebDownloads();
  WebDownloads(const WebDownloads&) = delete;
  WebDownloads& operator=(const WebDownloads&) = delete;

  // Downloads that `view` starts ask over `window` and show in `indicator`
  // while the answered token lives. A download of a view that is not
  // attached (a popup's) goes to the window attached first.
  std::shared_ptr<void> attach(WebKitWebView* view, GtkWindow* window, std::shared_ptr<DownloadsIndicator> indicator);

  // How many downloads run now.
  std::size_t running() const;

 private:
  struct Transfer;
  struct Signals;
  struct Window {
    WebKitWebView* view;
    GtkWindow* window;
    std::shared_ptr<DownloadsIndicator> indicator;
    std::weak_ptr<int> token;
  };

  const Window* windowOf(WebKitWebView* view);
  void started(void* download);
  void place(Transfer& transfer, const std::filesystem::path& target, bool replaces);
  void ended(Transfer& transfer);
  void notify(const Transfer& transfer, const std::string& title, const std::string& body,
              std::optional<std::filesystem::path> file);
  void showInFolder(const std::filesystem::path& file);

  Options options_;
  unsigned long startedHandler_ = 0;
  std::vector<Window> windows_;
  std::vector<std::unique_ptr<Transfer>> transfers_;
  std::shared_ptr<DesktopNotifications> notifications_;
  std::vector<std::pair<std::uint32_t, std::filesystem::path>> noticeFiles_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace veltrix
