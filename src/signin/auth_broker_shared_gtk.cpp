/*
 * Keeps one broker for the whole process, built on the first call of shared() and returned by
 * every later one. With no browser launcher in its Options, interactive sign-ins take the embedded
 * sheet. The instance is checked and assigned without a lock, so calls belong on the main thread,
 * like the broker's operations.
 */
#include <memory>

#include "foundation/environment.h"
#include "foundation/globals.h"
#include "foundation/main_thread.h"
#include "foundation/reg_config.h"
#include "net/http_client.h"
#include "server/identity_platform.h"
#include "signin/account_store.h"
#include "signin/auth_broker.h"
#include "appcore/auth_broker_setting.h"
#include "signin/secret_store.h"
#include "signin/sign_in_sheet_gtk.h"
#include "signin/token_client.h"

namespace veltrix {
namespace {

// Never destroyed: at exit its store worker may still wait on the keyring,
// and joining it would hold the process.
std::shared_ptr<AuthBroker>& instance() {
  static auto* broker = new std::shared_ptr<AuthBroker>();
  return *broker;
}

}  // namespace

// Only the first call uses `http`; later calls return the existing broker and ignore the argument.
std::shared_ptr<AuthBroker> AuthBroker::shared(net::HttpClient& http) {
  auto& broker = instance();
  if (broker) return broker;
  const auto dataFolder = Globals::getUserDataFolder();
  const auto cacheFolder = xdgFolder(processEnvironment(), "XDG_CACHE_HOME", ".cache") / Globals::getProductName() /
                           "SignInWebData" / (Globals::profile() ? *Globals::profile() : std::string("default"));
  Options options;
  // Read once, so the broker keeps this value for the life of the process, while the redirect URI
  // below is looked up on each call.
  options.enabled = AuthBrokerSetting::isEnabled();
  options.store = std::make_shared<AccountStore>(dataFolder / "auth-accounts.json",
                                                 std::shared_ptr<SecretStore>(makeLibsecretStore(keyringServiceName())));
  options.tokens = std::make_shared<TokenClient>(http, std::string(IdentityPlatform::authority),
                                                 [](std::function<void()> work) { postToMain(std::move(work)); });
  options.sheet = makeGtkSignInSheet(GtkSignInSheetOptions{dataFolder / "SignInWebData", cacheFolder, {}, {}, {}});
  options.post = [](std::function<void()> work) { postToMain(std::move(work)); };
  options.redirectUri = [] { return RegConfig::value("AuthRedirectUri"); };
  broker = create(std::move(options));
  return broker;
}

// Never builds a broker: the result is null until shared() has run, so callers must check it.
std::shared_ptr<AuthBroker> AuthBroker::sharedIfCreated() { return instance(); }

}  // namespace veltrix
