/*
 * Assembles the GTK broker in one pass: values derived from the process identity fill an Options,
 * which is then moved into AuthBroker::create. Nothing is kept here between calls, so each call
 * builds a separate broker with its own store, token client and windows. The callbacks capture
 * copies of the identity's members, not the identity itself, so they don't depend on that
 * reference once the function has returned.
 */
#include <memory>

#include "appcore/auth_broker_setting.h"
#include "foundation/main_thread.h"
#include "foundation/process_identity.h"
#include "net/http_client.h"
#include "session/identity_platform.h"
#include "signin/account_store.h"
#include "signin/auth_broker.h"
#include "signin/browser_launcher_gtk.h"
#include "signin/loopback_redirect.h"
#include "signin/secret_store.h"
#include "signin/sign_in_sheet_gtk.h"
#include "signin/sign_in_wait_window_gtk.h"
#include "signin/token_client.h"

namespace veltrix {

std::shared_ptr<AuthBroker> makeDesktopAuthBroker(bool enabled, net::HttpClient& http,
                                                  const ProcessIdentity& identity, const Localization& texts,
                                                  std::function<void(const std::string& scheme)> registerScheme) {
  const auto dataFolder = identity.userDataFolder();
  // The profile picks the last folder: "work" gives SignInWebData/work under the cache folder, and
  // no profile gives SignInWebData/default.
  const auto cacheFolder = identity.cacheFolder() / "SignInWebData" / identity.profile.value_or("default");
  AuthBroker::Options options;
  options.enabled = enabled;
  options.store = std::make_shared<AccountStore>(dataFolder / "auth-accounts.json",
                                                 std::shared_ptr<SecretStore>(makeLibsecretStore(keyringServiceName(identity.profile))));
  options.tokens = std::make_shared<TokenClient>(http, std::string(IdentityPlatform::authority),
                                                 [](std::function<void()> work) { postToMain(std::move(work)); });
  options.sheet = makeGtkSignInSheet(GtkSignInSheetOptions{dataFolder / "SignInWebData", cacheFolder, {}, {}, {}});
  options.post = [](std::function<void()> work) { postToMain(std::move(work)); };
  // Times the wait of returnGrace, which keeps its default of 5000 ms here; without this callback
  // the broker would use post, which has no delay.
  options.postAfter = [](std::chrono::milliseconds delay, std::function<void()> work) {
    postToMainAfter(delay, std::move(work));
  };
  // The setting is looked up whenever the broker calls this, not once at creation.
  options.redirectUri = [setting = identity.managedSetting] { return setting("AuthRedirectUri"); };
  options.browser = makeGtkBrowserLauncher(
      {.usePortal = runsSandboxed(identity.environment),
       .pageFolder = [temp = identity.userTemp] { return temp ? temp->get() : std::nullopt; },
       .pageLinkText = texts.string("signIn.continue")});
  options.waitWindow = makeGtkSignInWaitWindow({}, texts);
  options.loopback = makeGioLoopbackRedirectListener({.appName = identity.displayName(), .texts = texts});
  options.signInWindow = [setting = identity.managedSetting] { return setting("AuthSignInWindow"); };
  options.registerScheme = std::move(registerScheme);
  return AuthBroker::create(std::move(options));
}

}  // namespace veltrix
