// The file-type endpoint as the application builds its server, on a real
// display with the session's icon theme, asked by curl: every type and every
// reserved name answers a 32 x 32 PNG icon, not null and not an error.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <thread>

#include "foundation/main_thread.h"
#include "gui/foundation/icon_png.h"
#include "shell/local_server_builder.h"
#include "shell/process_services.h"
#include "support/test_identity.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

using nlohmann::json;
using test::isIconPng;

// The application of this desktop that opens PDF and plain text by default.
constexpr const char* kReader = "veltrix-fixture-reader.desktop";

// Runs the main loop until `condition` holds or 30 seconds pass.
bool pumpUntil(const std::function<bool()>& condition) {
  const gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
  while (!condition() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
  return condition();
}

// GET `path` with curl on another thread while this one runs the main loop,
// which renders the icons. {"status": n, "body": parsed JSON}.
json get(int port, const std::string& path) {
  std::atomic<bool> done{false};
  std::string output;
  std::thread client([&] {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    const char* argv[] = {"curl", "-s", "--max-time", "60", "-w", "\n%{http_code}", url.c_str(), nullptr};
    gchar* out = nullptr;
    g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                 nullptr, nullptr);
    if (out != nullptr) output = out;
    g_free(out);
    done = true;
  });
  const bool answered = pumpUntil([&] { return done.load(); });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  client.join();
  if (!answered) return {{"status", 0}};
  const auto cut = output.rfind('\n');
  if (cut == std::string::npos) return {{"status", 0}};
  return {{"status", std::atoi(output.c_str() + cut + 1)},
          {"body", json::parse(output.substr(0, cut), nullptr, false)}};
}

class FileTypeIconsTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = LocalServerBuilder(
                  [services = services_] {
                    LocalServer::Options options;
                    options.runOn(*services->eventLoop, *services->blocking);
                    return options;
                  },
                  productEndPoints(services_, nullptr))
                  .build(test::freeLoopbackPort());
    std::atomic<bool> started{false};
    server_->start([&] { started = true; });
    ASSERT_TRUE(pumpUntil([&] { return started.load(); }));
    ASSERT_TRUE(server_->isRunning());
  }
  void TearDown() override {
    std::atomic<bool> stopped{false};
    server_->stop([&] { stopped = true; });
    pumpUntil([&] { return stopped.load(); });
  }

  // The servers' threads and hooks; first, so that they go after the server.
  veltrix::test::ScopedTempDir home_;
  std::shared_ptr<ProcessServices> services_ = std::make_shared<ProcessServices>(
      std::make_shared<const ProcessIdentity>(veltrix::test::identityUnder(home_.path())));
  std::unique_ptr<ManagedServer> server_;
};

TEST_F(FileTypeIconsTest, TypesAndReservedNamesAnswerIconsOfTheTheme) {
  static constexpr struct {
    const char* ext;
    const char* extension;  // as answered
    bool reserved;
  } kCases[] = {
      {"pdf", "pdf", false},
      {".txt", "txt", false},
      {"__folder__", "__folder__", true},
      {"__folder_open__", "__folder_open__", true},
      {"__document__", "__document__", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ext);
    const json answer = get(static_cast<int>(server_->port()), std::string("/api/filetype/") + c.ext);
    ASSERT_EQ(answer["status"], 200) << answer.dump();
    const json& body = answer["body"];
    EXPECT_EQ(body["extension"], c.extension);
    ASSERT_TRUE(body["iconPng"].is_string()) << body.dump();
    EXPECT_TRUE(isIconPng(body["iconPng"].get<std::string>()));
    if (c.reserved) {
      EXPECT_EQ(body["reserved"], true);
      EXPECT_EQ(body["handlers"], json::array());
      continue;
    }
    EXPECT_EQ(body["canOpen"], true);
    // The fixture's reader is the default; the system may list others after it.
    ASSERT_FALSE(body["handlers"].empty()) << body.dump();
    EXPECT_EQ(body["handlers"][0]["id"], kReader);
    EXPECT_EQ(body["handlers"][0]["isDefault"], true);
    ASSERT_TRUE(body["handlers"][0]["iconPng"].is_string());
    EXPECT_TRUE(isIconPng(body["handlers"][0]["iconPng"].get<std::string>()));
  }
  // Both reserved folder names give the same icon.
  EXPECT_EQ(get(static_cast<int>(server_->port()), "/api/filetype/__folder__")["body"]["iconPng"],
            get(static_cast<int>(server_->port()), "/api/filetype/__folder_open__")["body"]["iconPng"]);
}

}  // namespace
}  // namespace veltrix

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // Private user folders with an application that opens PDF and plain text
  // by default; the icon themes, the MIME database and the system's
  // applications stay as the session has them.
  veltrix::test::ScopedTempDir home;
  const auto data = home.path() / "data";
  veltrix::test::writeFile(data / "applications" / veltrix::kReader,
                           "[Desktop Entry]\nType=Application\nName=Fixture Reader\nExec=true %f\n"
                           "Icon=text-x-generic\nMimeType=application/pdf;text/plain;\n");
  // GIO finds a type's applications through the index that
  // update-desktop-database writes.
  veltrix::test::writeFile(data / "applications" / "mimeinfo.cache",
                           std::string("[MIME Cache]\napplication/pdf=") + veltrix::kReader + ";\ntext/plain=" +
                               veltrix::kReader + ";\n");
  veltrix::test::writeFile(home.path() / "config" / "mimeapps.list",
                           std::string("[Default Applications]\napplication/pdf=") + veltrix::kReader +
                               "\ntext/plain=" + veltrix::kReader + "\n");
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "gui tests need a display\n");
    return 1;
  }
  veltrix::markMainThread();
  return RUN_ALL_TESTS();
}
