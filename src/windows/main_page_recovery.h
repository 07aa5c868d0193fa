#pragma once

#include <functional>
#include <memory>

#include "windows/page_recovery.h"

namespace veltrix {

class MainWebView;
class SystemEventWatcher;

// Page recovery attached to the main web view host: the system's events and
// the end of the page's renderer drive it, the host's web view answers its
// probe, and a restart goes through the crash guard, after which `terminate`
// quits the application. When the renderer ends twice in the window's first
// minute, `earlyFailures` (may be empty) is called once. Main thread; it lives
// as long as the main window.
class MainPageRecovery {
 public:
  MainPageRecovery(const std::shared_ptr<MainWebView>& host, std::function<void()> terminate,
                   std::function<void()> earlyFailures = {});
  ~MainPageRecovery();
  MainPageRecovery(const MainPageRecovery&) = delete;
  MainPageRecovery& operator=(const MainPageRecovery&) = delete;

  PageRecovery& recovery() { return *recovery_; }

 private:
  std::shared_ptr<RecoveredPage> page_;
  std::shared_ptr<PageRecovery> recovery_;
  std::shared_ptr<EarlyRendererFailures> earlyFailures_;
  std::unique_ptr<SystemEventWatcher> watcher_;
};

}  // namespace veltrix
