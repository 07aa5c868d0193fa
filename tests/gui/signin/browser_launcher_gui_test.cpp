// Guards the browser launcher's portal road against a stand-in for the
// desktop's URI portal on the session bus: the address reaches the portal
// whole, and a session without a portal is a failure with its reason, never
// a launch. Also which environments count as sandboxed.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "integration/server_auth/child_process.h"
#include "signin/browser_launcher_gtk.h"

namespace veltrix {
namespace {

std::optional<BrowserLauncher::Result> openAndWait(BrowserLauncher& launcher, const std::string& url) {
  std::optional<BrowserLauncher::Result> result;
  launcher.open(url, [&](BrowserLauncher::Result r) { result = std::move(r); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!result && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return result;
}

TEST(BrowserLauncherPortal, TheAddressGoesToTheUriPortal) {
  const std::string url =
      "https://idp.test/common/oauth2/v2.0/authorize?client_id=c&redirect_uri=msalc%3A%2F%2Fauth&state=S%2B1";
  auto launcher = makeGtkBrowserLauncher({.usePortal = true});
  {
    test::ChildProcess portal({VELTRIX_PYTHON3, VELTRIX_TESTS_DIR "/gui/signin/fake_open_uri_portal.py"});
    ASSERT_EQ(portal.readLine(), "ready");
    const auto result = openAndWait(*launcher, url);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, BrowserLauncher::Status::launched) << result->reason;
    EXPECT_EQ(portal.readLine(), url);
  }
  // The portal has gone (and nothing on this bus starts one).
  const auto refused = openAndWait(*launcher, url);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, BrowserLauncher::Status::failed);
  EXPECT_TRUE(refused->reason.starts_with("The desktop portal refused: ")) << refused->reason;
  EXPECT_EQ(refused->reason.find("idp.test"), std::string::npos);
}

TEST(BrowserLauncherPortal, SandboxedEnvironments) {
  static const struct {
    std::map<std::string, std::string> env;
    bool sandboxed;
  } kCases[] = {
      {{}, false},
      {{{"SNAP", "/snap/app/1"}}, true},
      {{{"GTK_USE_PORTAL", "1"}}, true},
      {{{"GTK_USE_PORTAL", "0"}}, false},
  };
  if (std::filesystem::exists("/.flatpak-info")) GTEST_SKIP() << "runs inside a Flatpak";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.env.empty() ? "(nothing)" : c.env.begin()->first + "=" + c.env.begin()->second);
    const EnvironmentLookup env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(runsSandboxed(env), c.sandboxed);
  }
}

}  // namespace
}  // namespace veltrix
