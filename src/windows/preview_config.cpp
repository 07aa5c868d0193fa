/*
 * Gathers the settings of a preview window from the process's configuration, identity and user
 * settings, and supplies the factory that builds such windows.
 */
#include "foundation/app_config.h"
#include "foundation/process_identity.h"
#include "foundation/globals.h"
#include "appcore/user_settings.h"
#include "webview/global_functions.h"
#include "webview/window_web_policy.h"
#include "windows/preview_window.h"

namespace veltrix {

PreviewConfig previewConfigForProcess(std::function<GtkWindow*()> mainWindow, const AppConfig& config,
                                      const ProcessIdentity& identity, const UserSettings& settings, WebKitWebContext* webContext,
                                      WindowWebPolicy& policy, bool brokerEnabled) {
  PreviewConfig preview;
  preview.appUrl = config.appUrl;
  preview.webContext = webContext;
  // Only the address is kept, so the policy must outlive the configuration and whatever is built
  // from it.
  preview.policy = &policy;
  preview.appVersion = Globals::appVersion();
  preview.brokerEnabled = brokerEnabled;
  preview.userAgent = config.userAgent;
  // A setting that is absent leaves the developer tools off.
  preview.allowDevTools = settings.allowDevTools.value_or(false);
  preview.globalFunctionsScript = globalFunctionsScript(identity.resourceFolder());
  preview.mainWindow = std::move(mainWindow);
  // The session maker, the page tools and dragOutSupported still have their defaults here; the
  // session is left for the caller to fill in.
  return preview;
}

std::shared_ptr<PreviewWindows> makePreviewWindows(std::function<PreviewConfig()> config,
                                                   std::function<void(const std::string&)> deliverToMainPage) {
  // config() runs each time the factory is called, so a new window gets values read at that moment
  // and not those from start-up.
  return PreviewWindows::create(
      [config = std::move(config)](std::function<void()> onClosed) -> std::unique_ptr<PreviewPage> {
        return std::make_unique<PreviewWindow>(config(), std::move(onClosed));
      },
      std::move(deliverToMainPage));
}

}  // namespace veltrix
