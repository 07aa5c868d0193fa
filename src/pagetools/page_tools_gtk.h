#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/c_handles.h"
#include "pagetools/page_tools_services.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GSimpleActionGroup GSimpleActionGroup;

namespace veltrix {

class GtkDownloadsIndicator;

// A browser tab's everyday tools for the page of one window:
// - zoom: Ctrl+plus, Ctrl+minus, Ctrl+0 and Ctrl+wheel, in the profile's
//   steps (ZoomSteps), kept across restarts through the services;
// - find: Ctrl+F opens a bar over the page's upper right corner with the
//   match count; Enter, F3 and Ctrl+G go to the next match, Shift with them
//   to the one before; Esc closes it and clears the highlights. The page
//   sees its keys first and keeps those it handles (its own Ctrl+F too);
//   only keys it leaves alone reach the tools;
// - print: the page's window.print() and Ctrl+P show the desktop's print
//   dialog, to a printer or a file;
// - downloads the view starts show in the window's downloads indicator;
// - the page's context menu offers zoom, find and print to those who do not
//   know the keys.
//
// The window shows widget() (an overlay holding the view) where it would
// show the view. Main thread only; everything is disconnected by the
// destructor.
class PageTools {
 public:
  PageTools(GtkWindow* window, WebKitWebView* view, PageToolsServices services);
  ~PageTools();
  PageTools(const PageTools&) = delete;
  PageTools& operator=(const PageTools&) = delete;

  GtkWidget* widget() const { return overlay_.get(); }

  void zoomIn();
  void zoomOut();
  void zoomReset();
  double zoomLevel() const;

  void openFind();
  void closeFind();
  bool findOpen() const;
  void findNext();
  void findPrevious();
  // The matches of the current search; 0 while none was counted.
  unsigned matchCount() const { return matches_; }
  std::string findStatus() const;

  // The desktop's print dialog for the page.
  void print();
  // Prints the page into the PDF file `pdf` without a dialog; `done` gets
  // the error's text, empty on success.
  void printToFile(const std::filesystem::path& pdf, std::function<void(std::string)> done);

  GtkDownloadsIndicator* downloadsIndicator() const { return indicator_.get(); }

 private:
  struct Signals;
  friend struct Signals;

  void buildFindBar();
  void addActions();
  void setZoom(double level);
  void search(bool forward);
  bool keyPressed(unsigned keyval, unsigned modifiers);

  GtkWindow* window_;
  WebKitWebView* view_;
  PageToolsServices services_;
  GObjectRef<GtkWidget> overlay_;
  GtkWidget* findBar_ = nullptr;
  GtkWidget* findEntry_ = nullptr;
  GtkWidget* findCount_ = nullptr;
  GObjectRef<GSimpleActionGroup> actions_;
  std::shared_ptr<GtkDownloadsIndicator> indicator_;
  std::shared_ptr<void> downloadsToken_;
  std::string searched_;
  unsigned matches_ = 0;
  unsigned current_ = 0;
  double wheelDelta_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace veltrix
