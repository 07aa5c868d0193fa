// Guards the way back from a real browser: Chromium, the session's https
// handler, follows the fake identity provider's redirect to the sign-in's
// scheme and hands it to the desktop; the program the desktop starts for it
// hands it over the session bus to the running instance (this process).

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "browser_return_fixture.h"
#include "gui/shell/app_process.h"
#include "gui/webview/gui_support.h"

namespace veltrix::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The same road with a real browser: Chromium as the session's https
// handler, trusting the provider's CA in its NSS database, follows the
// provider's redirect to the scheme and hands it to the desktop (xdg-open)
// without asking, as a user who ticked "Always allow" for the provider's
// origin has it. It runs as on a GNOME session, where xdg-open hands the URL
// to `gio open`: on a desktop that xdg-utils 1.1.3 does not recognise, its
// own handling takes a URL whose scheme holds a digit ("msal" and a client
// id always does) for a file name, and the return never comes.
TEST_F(BrowserReturnTest, ChromiumFollowsTheRedirectBackThroughTheScheme) {
  const fs::path chromium = dir_.path() / "chromium";
  const fs::path home = chromium / "home";
  const fs::path profile = chromium / "profile";
  const fs::path nssdb = home / ".pki/nssdb";
  fs::create_directories(nssdb);
  ASSERT_EQ(run({"certutil", "-d", "sql:" + nssdb.string(), "-N", "--empty-password"}).status, 0);
  ASSERT_EQ(run({"certutil", "-d", "sql:" + nssdb.string(), "-A", "-n", "veltrix-test-idp", "-t", "C,,", "-i",
                 idp_.caFile()})
                .status,
            0);
  const std::string origin = idp_.authority().substr(0, idp_.authority().size() - 1);
  writeFile(profile / "Default/Preferences",
            json{{"protocol_handler", {{"allowed_origin_protocol_pairs", {{origin, {{kScheme, true}}}}}}}}.dump());
  const fs::path pidFile = chromium / "pid";
  writeFile(chromium / "browser.sh",
            "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\nexport HOME='" + home.string() +
                "'\nexport XDG_CURRENT_DESKTOP=GNOME\n"
                "exec /usr/bin/chromium --no-sandbox --no-first-run --no-default-browser-check "
                "--password-store=basic --disable-gpu --user-data-dir='" +
                profile.string() + "' \"$@\"\n");
  fs::permissions(chromium / "browser.sh", fs::perms::owner_all);
  writeFile(applications() / "chromium-test.desktop",
            "[Desktop Entry]\nType=Application\nName=Chromium under test\nNoDisplay=true\nExec=" +
                (chromium / "browser.sh").string() +
                " %U\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  writeFile(mimeapps(), "[Default Applications]\nx-scheme-handler/https=chromium-test.desktop\n");
  ASSERT_TRUE(waitForHttpsHandler("chromium-test.desktop"));

  auto reply = start("chromium@x.test");
  const bool done = spinUntil([&] { return reply->done; }, std::chrono::seconds(150));
  if (fs::exists(pidFile)) {
    const pid_t pid = std::stoi(readFile(pidFile));
    ::kill(pid, SIGTERM);
    spinUntil([pid] { return processGone(pid); }, std::chrono::seconds(20));
  }
  ASSERT_TRUE(done) << "the sign-in did not come back from Chromium";
  ASSERT_EQ(reply->error, std::nullopt);
  EXPECT_EQ(json::parse(reply->result)["account"]["username"], "chromium@x.test");
  EXPECT_TRUE(visits().empty());  // not the stand-in
  EXPECT_EQ(countLog(kGaveWay), 1u);
  EXPECT_EQ(idp_.stats()["token"], 1);
}

}  // namespace
}  // namespace veltrix::test
