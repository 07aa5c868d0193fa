// Guards the browser launcher's portal road against a stand-in for the
// desktop's URI portal on the session bus: the portal gets a page of the
// user's own by its descriptor (OpenURI would start the browser with the
// address on its command line), the page leads to the address whole and
// goes when it is let go, and a session without a portal is a failure with
// its reason, never a launch. Without a folder for the page nothing is
// launched at all. Also which environments count as sandboxed.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "integration/server_auth/child_process.h"
#include "signin/browser_launcher_gtk.h"

namespace veltrix {
namespace {

std::optional<BrowserLauncher::Result> openAndWait(BrowserLauncher& launcher, const std::string& url,
                                                   std::unique_ptr<BrowserLauncher::Opened>& opened) {
  std::optional<BrowserLauncher::Result> result;
  opened = launcher.open(url, [&](BrowserLauncher::Result r) { result = std::move(r); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!result && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return result;
}

TEST(BrowserLauncherPortal, ThePortalGetsAPageThatLeadsToTheAddress) {
  const std::string url =
      "https://idp.test/common/oauth2/v2.0/authorize?client_id=c&redirect_uri=msalc%3A%2F%2Fauth&state=S%2B1";
  test::ScopedTempDir folder;
  auto launcher = makeGtkBrowserLauncher({.usePortal = true, .pageFolder = [&] { return folder.path(); }});
  std::unique_ptr<BrowserLauncher::Opened> opened;
  {
    test::ChildProcess portal({VELTRIX_PYTHON3, VELTRIX_TESTS_DIR "/gui/signin/fake_open_uri_portal.py"});
    ASSERT_EQ(portal.readLine(), "ready");
    const auto result = openAndWait(*launcher, url, opened);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, BrowserLauncher::Status::launched) << result->reason;
    const auto call = nlohmann::json::parse(portal.readLine().value_or("null"));
    ASSERT_TRUE(call.is_object()) << call;
    EXPECT_EQ(call["method"], "OpenFile");
    EXPECT_EQ(std::filesystem::path(call["path"].get<std::string>()).parent_path(), folder.path());
    EXPECT_EQ(call["mode"], 0600);
    EXPECT_EQ(call["options"]["writable"], false);
    g_autofree char* escaped = g_markup_escape_text(url.c_str(), -1);
    EXPECT_NE(call["text"].get<std::string>().find(std::string("content=\"0;url=") + escaped + "\""),
              std::string::npos)
        << call["text"];
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(std::filesystem::exists(call["path"].get<std::string>()));
    opened.reset();
    EXPECT_FALSE(std::filesystem::exists(call["path"].get<std::string>()));
  }
  // The portal has gone (and nothing on this bus starts one).
  const auto refused = openAndWait(*launcher, url, opened);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, BrowserLauncher::Status::failed);
  EXPECT_TRUE(refused->reason.starts_with("The desktop portal refused: ")) << refused->reason;
  EXPECT_EQ(refused->reason.find("idp.test"), std::string::npos);
}

TEST(BrowserLauncherPortal, WithoutAFolderForThePageNothingIsLaunched) {
  for (const bool portal : {true, false}) {
    SCOPED_TRACE(portal ? "portal" : "https handler");
    auto launcher = makeGtkBrowserLauncher({.usePortal = portal, .pageFolder = [] { return std::nullopt; }});
    std::unique_ptr<BrowserLauncher::Opened> opened;
    const auto result = openAndWait(*launcher, "https://idp.test/authorize?state=SECRET", opened);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, BrowserLauncher::Status::failed);
    EXPECT_TRUE(result->reason.starts_with("The page for the browser could not be written: ")) << result->reason;
    EXPECT_EQ(result->reason.find("SECRET"), std::string::npos);
    EXPECT_EQ(opened, nullptr);
  }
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
