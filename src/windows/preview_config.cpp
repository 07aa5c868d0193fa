#include "foundation/app_config.h"
#include "foundation/process_identity.h"
#include "foundation/globals.h"
#include "appcore/user_settings.h"
#include "webview/global_functions.h"
#include "webview/window_web_policy.h"
#include "windows/preview_window.h"

namespace veltrix {

PreviewConfig previewConfigForProcess(std::weak_ptr<PageApp> app, AppBridge::Services services,
                                      std::function<GtkWindow*()> mainWindow, const AppConfig& config,
                                      const ProcessIdentity& identity, const UserSettings& settings, WebKitWebContext* webContext,
                                      WindowWebPolicy& policy, bool brokerEnabled) {
  PreviewConfig preview;
  preview.appUrl = config.appUrl;
  preview.webContext = webContext;
  preview.policy = &policy;
  preview.appVersion = Globals::appVersion();
  preview.brokerEnabled = brokerEnabled;
  preview.userAgent = config.userAgent;
  preview.allowDevTools = settings.allowDevTools.value_or(false);
  preview.globalFunctionsScript = globalFunctionsScript(identity.resourceFolder());
  preview.app = std::move(app);
  preview.services = std::move(services);
  preview.mainWindow = std::move(mainWindow);
  return preview;
}

}  // namespace veltrix
