// Guards the add-in's powers inside a company network, end to end: the add-in
// (here curl, as it would call it) asks the local server's real clipboard
// route to put two cloud files on the clipboard, and a drag stages one file,
// while GNOME's automatic settings send every outside request through a PAC
// file's proxy that asks for a Basic sign-in. The sign-in is answered once
// for all of them; the add-in's own call to the loopback server goes direct.
// In the private network namespace of company_network.h, where the files'
// host is reachable only through squid.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>

#include "clipboard/clipboard_formats.h"
#include "clipboard/clipboard_store.h"
#include "clipboard/ep_clipboard.h"
#include "clipboard/served_paths.h"
#include "company_network.h"
#include "dragout/drag_staging.h"
#include "http/event_loop.h"
#include "http/worker_threads.h"
#include "net/http_client.h"
#include "scripted_sign_in.h"
#include "server/local_server.h"
#include "support/server_test_support.h"
#include "unit/clipboard/clipboard_fakes.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::CompanyNetwork;
using test::ScopedEnv;
using namespace std::chrono_literals;

TEST(CompanyEndToEndTest, AddInClipboardWriteAndDragThroughAPacProxyWithBasicSignIn) {
  if (auto why = CompanyNetwork::unavailable()) GTEST_SKIP() << *why;
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "/usr/bin/curl is missing (the add-in's stand-in)";
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "PAC files are run by glib-pacrunner on the session bus, and this test has none";
  }
  markMainThread();
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  ScopedEnv backend("GSETTINGS_BACKEND", "memory");
  ScopedEnv http("http_proxy", std::nullopt);
  ScopedEnv https("https_proxy", std::nullopt);
  CompanyNetwork network({.basicUser = std::pair<std::string, std::string>{"alice", "correct horse"}});
  test::writeFile(network.folder() / "proxy.pac",
                  "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:3128\"; }\n");
  g_autoptr(GSettings) proxy = g_settings_new("org.gnome.system.proxy");
  g_settings_set_string(proxy, "autoconfig-url", ("file://" + (network.folder() / "proxy.pac").string()).c_str());
  g_settings_set_string(proxy, "mode", "auto");

  // The app's one client, its sign-in the person at the dialog, who answers
  // once.
  auto signIn = std::make_shared<test::ScriptedSignIn>(
      std::vector<std::optional<net::ProxyCredentials>>{net::ProxyCredentials{"alice", "correct horse"}});
  net::HttpClient::Options httpOptions;
  httpOptions.extraCaFile = network.caFile();
  httpOptions.proxySignIn = signIn;
  auto client = net::HttpClient::create(httpOptions);

  // The local server with the clipboard's routes, on loopback over TLS.
  test::ScopedTempDir dir;
  auto clipboard = std::make_shared<test::FakeClipboard>();
  ClipboardStore::Options storeOptions;
  storeOptions.tempFolder = [&dir]() -> std::optional<fs::path> { return dir.path(); };
  storeOptions.emit = [](const std::string&, const json&) {};
  auto store = std::make_shared<ClipboardStore>(clipboard, storeOptions);
  ServedPaths served;
  WorkerThreads blocking{"Blocking pool", 2};
  EventLoop loop{2};
  LocalServer::Options serverOptions;
  serverOptions.runOn(loop, blocking);
  const TlsMaterial tls{test::readFile(network.folder() / "origin-cert.pem"),
                        test::readFile(network.folder() / "origin-key.pem")};
  serverOptions.tlsMaterial = [tls] { return tls; };
  auto server = LocalServer::create(test::freeLoopbackPort(), std::move(serverOptions));
  server->registerEndPoint(
      std::make_shared<EPClipboard>(EPClipboard::Services{[store] { return store; }, client.get(), &served}));
  test::runOn(loop.executor(), server->start());
  ASSERT_TRUE(server->isRunning());

  // The add-in's call, with the main loop turning for the write's hops.
  const json payload = {
      {"tokensByAddress", {{"https://cloud/report", "token-r"}}},
      {"items",
       {{{"kind", "file"}, {"name", "report.txt"}, {"size", 22}, {"address", "https://cloud/report"},
         {"downloadUrl", "https://files.corp.test:8443/file/report.txt"}},
        {{"kind", "file"}, {"name", "figures.txt"}, {"size", 23},
         {"downloadUrl", "https://files.corp.test:8443/file/figures.txt"}}}}};
  test::writeFile(dir.path() / "payload.json", payload.dump());
  auto call = std::async(std::launch::async, [&] {
    test::ChildProcess curl({"/usr/bin/curl", "--silent", "--show-error", "--write-out", "\n", "--noproxy", "*",
                             "--max-time", "120", "--cacert", network.caFile().string(), "--header",
                             "Content-Type: application/json", "--data-binary",
                             "@" + (dir.path() / "payload.json").string(),
                             "https://127.0.0.1:" + std::to_string(server->port()) + "/api/clipboard/write"});
    std::vector<std::string> lines;
    const int code = curl.finish(lines, 150s);
    std::string out;
    for (const auto& line : lines) out += line;
    return std::pair{code, out + curl.errors()};
  });
  ASSERT_TRUE(test::pumpMainUntil([&] { return call.wait_for(0s) == std::future_status::ready; }, 180s));
  const auto [code, answer] = call.get();
  ASSERT_EQ(code, 0) << answer;
  const json written = json::parse(answer, nullptr, false);
  ASSERT_TRUE(written.is_object()) << answer;
  EXPECT_EQ(written.value("success", false), true) << answer;
  EXPECT_EQ(written.value("files", 0), 2) << answer;
  EXPECT_EQ(written.value("failures", -1), 0) << answer;
  const auto paths = clipboard_formats::filePathsFromUriList(clipboard->bytesOf("text/uri-list").value_or(""));
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(test::readFile(paths[0]), "contents of report.txt");
  EXPECT_EQ(test::readFile(paths[1]), "contents of figures.txt");

  // A drag of one file through the same client.
  std::vector<ClipboardItem> dragged(1);
  dragged[0].name = "dragged.txt";
  dragged[0].downloadUrl = "https://files.corp.test:8443/file/dragged.txt";
  dragout::DragStaging::Options dragOptions;
  dragOptions.parent = dir.path() / "drag";
  dragOptions.client = client.get();
  fs::create_directories(*dragOptions.parent);
  auto staging = dragout::DragStaging::start(std::move(dragged), {}, dragOptions);
  ASSERT_TRUE(test::pumpMainUntil([&] { return staging->settled(); }, 120s));
  ASSERT_EQ(staging->arrived().size(), 1u);
  EXPECT_EQ(test::readFile(staging->arrived()[0]), "contents of dragged.txt");

  // One question for all three files.
  EXPECT_EQ(signIn->asked(), (std::vector<std::pair<std::string, bool>>{{"http://127.0.0.1:3128", false}}));
  test::runOn(loop.executor(), server->stop());
  // squid logs a tunnel when it closes: the client keeps it open until it goes.
  staging.reset();
  client.reset();
  EXPECT_TRUE(test::waitFor(
      [&] {
        for (const auto& line : network.accessLog()) {
          if (line.find("CONNECT files.corp.test:8443") != std::string::npos && line.find("alice") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      30s))
      << network.squidErrors();
  // The add-in's own call went straight to the loopback server.
  EXPECT_FALSE(network.proxied("127.0.0.1:" + std::to_string(server->port())));
}

}  // namespace
}  // namespace veltrix
