#pragma once

#include <functional>
#include <memory>
#include <string>

namespace veltrix {

// What the main page's relay needs of a preview window.
class PreviewPage {
 public:
  virtual ~PreviewPage() = default;
  // Loads the preview page and brings the window forward.
  virtual void show() = 0;
  // De-minimises the window and brings it forward.
  virtual void front() = 0;
  virtual void reload() = 0;
  // Closes the window; its close handling runs (once).
  virtual void close() = 0;
  virtual bool isClosed() const = 0;
  // A text message to the preview page, while it shows the application.
  virtual void deliverWebMessage(const std::string& text) = 0;
};

// The single preview window of the application, as the main page opens,
// closes and talks to it. There is never more than one: opening again fronts
// and reloads the open one. When the window closes, the main page hears
// "__previewClosed__" once, at the latest when a newer preview is opened.
//
// Main thread. The factory's `onClosed` is called by the preview window after
// its close handling, outside any of its own signal handlers, so that the
// window may be destroyed there.
class PreviewWindows : public std::enable_shared_from_this<PreviewWindows> {
 public:
  static constexpr const char* kClosedMessage = "__previewClosed__";

  using Factory = std::function<std::unique_ptr<PreviewPage>(std::function<void()> onClosed)>;

  static std::shared_ptr<PreviewWindows> create(Factory factory,
                                                std::function<void(const std::string&)> deliverToMainPage);

  // "openPreview" of the main page.
  void open();
  // "closePreview": closes the open window, if any.
  void close();
  // "previewToChild": the payload is lost without an open window.
  void deliver(const std::string& payload);

  PreviewPage* current() const { return current_.get(); }

 private:
  PreviewWindows(Factory factory, std::function<void(const std::string&)> deliverToMainPage);
  void closed(unsigned long generation);
  // Forgets the current window and tells the main page it has closed.
  void reportClosed();

  Factory factory_;
  std::function<void(const std::string&)> deliverToMainPage_;
  std::unique_ptr<PreviewPage> current_;
  unsigned long generation_ = 0;
};

}  // namespace veltrix
