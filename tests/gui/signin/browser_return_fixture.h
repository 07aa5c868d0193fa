#pragma once

// The running instance of the browser sign-in's end-to-end tests: this
// process plays the application (the delegate with its bus service and a
// broker against the fake identity provider) on a desktop of its own (XDG
// folders set in main() before GTK and GIO read them), with a stand-in
// browser as the desktop's https handler.

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/process_identity.h"
#include "integration/server_auth/fake_identity_provider.h"
#include "net/http_client.h"
#include "shell/app_delegate.h"
#include "signin/account_store.h"
#include "signin/auth_broker.h"
#include "unit/signin/signin_fakes.h"

namespace veltrix::test {

inline constexpr const char* kClientId = "client-e2e";
inline constexpr const char* kScheme = "msalclient-e2e";
inline constexpr const char* kDropped = "[auth] A sign-in answer that belongs to no pending sign-in was dropped";
inline constexpr const char* kGaveWay = "A sign-in's answer goes to the running instances";

// This process's desktop.
std::shared_ptr<const ProcessIdentity> desktopIdentity();
std::filesystem::path applications();
std::filesystem::path mimeapps();
// The stand-in browser's folder (stand_in_browser.py says what it holds).
std::filesystem::path browserFolder();
// The log of this process and of the second launches it meets.
std::filesystem::path logFile();

// How many lines the log gained since the test began that hold `message`.
std::size_t countLog(const std::string& message);
// The stand-in browser's visits since the test began.
std::vector<nlohmann::json> visits();
// "follow" or "hold", for the browser's next visits.
void setBrowserMode(const std::string& mode);

// The visible widget named `name` in any visible window, or null.
GtkWidget* visibleNamed(const char* name);
std::size_t visibleWindows();

// Runs a program to its end while the main loop goes on (the running
// instance answers the bus from it); its exit status.
int runSpinning(const std::vector<std::string>& arguments);
// Waits until the desktop's https handler is the entry `id` (none: no
// handler at all).
bool waitForHttpsHandler(const std::optional<std::string>& id);

class BrowserReturnTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<AuthBroker> makeBroker();
  std::shared_ptr<BrokerReply> start(const std::string& hint);
  // Waits for the browser to have been asked to open the authorize page, and
  // answers that address (where the page it was handed leads).
  std::string waitForBrowser(std::size_t visit = 0);
  // The user finishes in the browser what a held visit started.
  void finishInBrowser(const std::string& authorizeUrl);
  // Another local process opens `url` the way the browser does.
  int openWithDesktop(const std::string& url);
  // `launches` second launches of the program have handed their URLs over.
  bool handedOver(std::size_t launches);
  // The scheme registered as a sign-in registers it, for the real program.
  bool registerScheme(const std::string& scheme);
  // Runs the python program `code` with `args` as another user (nobody);
  // its exit status. Only root can.
  int runAsStranger(const std::string& code, const std::vector<std::string>& args);

  FakeIdentityProvider idp_;
  ScopedTempDir dir_;
  std::unique_ptr<net::HttpClient> http_;
  std::shared_ptr<AccountStore> store_;
  std::shared_ptr<AuthBroker> broker_;
  std::shared_ptr<AppDelegate> delegate_;
  std::optional<std::string> signInWindow_;
  std::optional<std::string> redirectUri_;
};

}  // namespace veltrix::test
