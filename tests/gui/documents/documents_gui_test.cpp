// The documents road on a real web view: the fixture page's own page
// functions driven by the script utilities, and files the page streams in
// "writeFile" chunks into a staged grant and through the save panel.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <webkit2/webkit2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "documents/save_grants.h"
#include "foundation/log.h"
#include "foundation/main_thread.h"
#include "gui/pagecmd/gui_environment.h"
#include "windows/main_page_bridge_gtk.h"
#include "pagecmd/page_app.h"
#include "server/script_utils.h"
#include "appcore/user_settings.h"
#include "webview/main_web_view.h"
#include "windows/main_window.h"
#include "webview/web_context.h"
#include "webview/window_web_policy.h"

namespace veltrix {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::pumpUntil;

// Set by main before the tests run; the fixture's member initializers already read it.
test::GuiEnvironment* environment = nullptr;

using test::NoApp;

// Lower-case hex, 64 characters, so a failed comparison prints two short digests instead of
// megabytes of file content.
std::string sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// The fixture's sample(): byte i is (7i + i/256) mod 256.
std::string sample(std::size_t size) {
  std::string bytes(size, '\0');
  // Byte 255 is 249 (1785 mod 256), byte 256 is 1 (1792 + 1, mod 256). Without the shifted term
  // the pattern would repeat every 256 bytes.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + (i >> 8)) & 0xff);
  return bytes;
}

// Builds a fresh window, page session and script utilities for each test, all on the test's main
// thread. page() asks the page directly, while await() goes through the script utilities as server
// code would, so a test can act on one side and check on the other.
class DocumentsGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = webkit_web_context_new_ephemeral();
    auto config = test::fixtureWindowConfig(*environment, "Documents", context_);
    config.policy = &policy_;
    window_ = std::make_unique<MainWindow>(config, settings_);
    window_->setUp();

    auto services = test::fixturePageServices(*window_, context_, settings_);
    // The session records saves in the fixture's own ledger, which lets the tests ask it whether a
    // save completed.
    services.ledger = &ledger_;
    services.downloadsFolder = [] { return std::optional<std::string>(environment->downloads().string()); };
    bridge_ = test::mainPageSession(*window_, services, app_);
    utils_ = std::make_shared<ScriptUtils>(bridge_->scriptHost());
    // The page loads asynchronously; its download function being defined is the sign that the
    // fixture's script has run and the tests may call it.
    ASSERT_TRUE(pumpUntil([this] { return page("return typeof window.__do__download === 'function';") == true; },
                          30s));
  }

  void TearDown() override {
    // Released in the reverse order of SetUp, the web context last. The policy, settings and
    // ledger are members, so they outlive the window and session that were given them.
    utils_.reset();
    bridge_.reset();
    window_.reset();
    g_object_unref(context_);
  }

  // Runs `body` as an async function in the page and waits for its answer.
  json page(const std::string& body, std::chrono::milliseconds timeout = 15s) {
    auto answer = test::startPageScript(window_->webView()->webView(), body);
    // A timeout is not reported here: the caller gets whatever value the answer holds by then, and
    // its own expectation has to fail.
    pumpUntil([&] { return answer->done; }, timeout);
    return answer->value;
  }

  // Runs an operation of the script utilities on a server-like thread while
  // the main loop turns.
  template <class T>
  T await(std::function<asio::awaitable<T>()> operation, std::chrono::milliseconds timeout = 30s) {
    asio::io_context context;
    // Spawned before the thread starts, so run() finds work and does not return at once; it
    // returns when the coroutine is finished. `operation` lives until this function returns, which
    // keeps the captures of a coroutine lambda valid while it runs.
    auto future = asio::co_spawn(context, operation(), asio::use_future);
    std::thread runner([&] { context.run(); });
    // The main loop must turn here, since the page's script runs through it; blocking on the
    // future instead would stall the operation.
    pumpUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, timeout);
    runner.join();
    // Also rethrows an exception that the operation ended with, which fails the test.
    return future.get();
  }

  static GtkFileChooser* openSaveDialog() { return static_cast<GtkFileChooser*>(test::visibleFileChooser()); }

  WindowWebPolicy policy_{[](const std::string&) {}, environment->appOrigin()};
  UserSettings settings_;
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<NoApp> app_ = std::make_shared<NoApp>();
  // The page's save ledger, delivering on the main thread as the application's does.
  SaveGrants ledger_{[](std::function<void()> work) { postToMain(std::move(work)); }};
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<PageSession> bridge_;
  std::shared_ptr<ScriptUtils> utils_;
};

// The values carry quotes, a closing script tag and U+2028, which would break or change a script
// if pasted in unescaped. The fixture page records what it received, and the test compares that
// with what was sent.
TEST_F(DocumentsGuiTest, ThePageFunctionsReceiveWhatTheServerSent) {
  const json expansion = {{"ids", {1, "two\"</script>"}}};
  await<bool>([&]() -> asio::awaitable<bool> {
    co_await utils_->navigate("/docs?a=\"1\"&b=\u2028", expansion, false);
    co_return true;
  });
  EXPECT_EQ(page("return fixture.state.navigations;"),
            (json::array({{{"url", "/docs?a=\"1\"&b=\u2028"}, {"expansion", expansion}, {"settingsDirty", false}}})));

  const std::string scope = R"({"folder": "a\"b"})";
  EXPECT_EQ(await<std::string>([&] { return utils_->runScan("Ribbon", scope); }), "started");
  // The scope is JSON in a string: had the page received a parsed object, this comparison with
  // text would fail.
  EXPECT_EQ(page("return fixture.state.scan.scope;"), scope);  // the page received text
  const auto status = await<std::optional<std::string>>([&] { return utils_->scanStatus(); });
  ASSERT_TRUE(status);
  EXPECT_EQ(json::parse(*status)["trigger"], "Ribbon");
  EXPECT_EQ(await<std::string>([&] { return utils_->refreshSettings(); }), "accepted");

  // The page functions are replaced by ones that give unexpected answers: a number makes
  // refreshSettings report "bridge_missing", and undefined makes scanStatus report no value.
  page("window.__do__refreshSettings = function () { return 7; }; window.__do__scanStatus = function () {};");
  EXPECT_EQ(await<std::string>([&] { return utils_->refreshSettings(); }), "bridge_missing");
  EXPECT_EQ(await<std::optional<std::string>>([&] { return utils_->scanStatus(); }), std::nullopt);
}

TEST_F(DocumentsGuiTest, ThePageStreamsAFileIntoAStagedGrant) {
  // 3,158,073 bytes: three whole MiB and a rest of 12,345, so the content does not end on a MiB
  // boundary.
  const std::size_t size = 3 * 1024 * 1024 + 12345;  // four chunks
  // The blob exists only inside the page, so its bytes can reach the disk only by the page sending
  // them.
  const std::string url =
      page("return URL.createObjectURL(new Blob([fixture.sample(" + std::to_string(size) + ")]));").get<std::string>();
  const fs::path target = environment->root() / "staged" / "download.bin";
  EXPECT_TRUE(await<bool>([&] { return utils_->download(url, target.string()); }, 60s));
  EXPECT_EQ(sha256(test::readFile(target)), sha256(sample(size)));
  // Exactly one entry means that no partial or temporary file stayed beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(ledger_.completedSave(target.string()), std::nullopt);  // staged: not a save
}

TEST_F(DocumentsGuiTest, TheSaveSampleControlSavesThroughThePanel) {
  const fs::path chosen = environment->root() / "Chosen";
  fs::create_directories(chosen);
  // The timer puts the click off until after this script has returned, so page() gets its answer
  // without depending on the save panel.
  page("setTimeout(() => document.getElementById('save-sample').click(), 0); return true;");
  GtkFileChooser* dialog = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (dialog = openSaveDialog()) != nullptr; }));
  gtk_file_chooser_set_current_folder(dialog, chosen.c_str());
  gtk_file_chooser_set_current_name(dialog, "sample.bin");
  // GTK changes the folder asynchronously. Accepting before the chooser reports the new folder
  // could save the file somewhere else.
  ASSERT_TRUE(pumpUntil([&] {
    g_autofree char* folder = gtk_file_chooser_get_current_folder(dialog);
    return folder != nullptr && chosen == folder;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  const fs::path saved = chosen / "sample.bin";
  // The page is still streaming after the panel closes; the ledger's entry, not the file's mere
  // presence, tells that the content can be compared.
  ASSERT_TRUE(pumpUntil([&] { return ledger_.completedSave(saved.string()).has_value(); }, 30s));
  EXPECT_EQ(sha256(test::readFile(saved)), sha256(sample(3 * 1024 * 1024 + 12345)));
  EXPECT_EQ(std::distance(fs::directory_iterator(chosen), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace veltrix

// The environment is a local of main, so it outlives every test, and the pointer is set before
// runGuiTests constructs the first fixture.
int main(int argc, char** argv) {
  veltrix::test::GuiEnvironment environment;
  veltrix::environment = &environment;
  return veltrix::test::runGuiTests(argc, argv, environment);
}
