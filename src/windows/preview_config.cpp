#include "foundation/app_config.h"
#include "foundation/globals.h"
#include "appcore/profile_data_store.h"
#include "appcore/user_settings.h"
#include "appcore/auth_broker_setting.h"
#include "webview/global_functions.h"
#include "webview/window_web_policy.h"
#include "windows/preview_window.h"

namespace veltrix {

PreviewConfig previewConfigForProcess(std::weak_ptr<PageApp> app, AppBridge::Services services,
                                      std::function<GtkWindow*()> mainWindow, const AppConfig& config) {
  PreviewConfig preview;
  preview.appUrl = config.appUrl;
  preview.webContext = ProfileDataStore::webContext();
  preview.policy = &WindowWebPolicy::shared();
  preview.appVersion = Globals::appVersion();
  preview.brokerEnabled = AuthBrokerSetting::isEnabled();
  preview.userAgent = config.userAgent;
  preview.allowDevTools = UserSettings::shared().allowDevTools.value_or(false);
  preview.globalFunctionsScript = globalFunctionsScript(Globals::resourceFolder());
  preview.app = std::move(app);
  preview.services = std::move(services);
  preview.mainWindow = std::move(mainWindow);
  return preview;
}

}  // namespace veltrix
