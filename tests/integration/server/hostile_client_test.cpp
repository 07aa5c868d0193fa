// The local server against clients that try to exhaust its memory, outlast
// its deadlines or confuse its parser, the way a web page or a local process
// could: huge and deep JSON, bodies the server never asked for, bare CRs,
// WebSocket clients that never read. And big files sent back intact.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "http/json_body.h"
#include "http/json_responder.h"
#include "http/router.h"
#include "server_fixture.h"

namespace veltrix::test {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using json = nlohmann::json;

std::size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

constexpr std::size_t kMiB = 1024 * 1024;

class HostileEndPoint : public IEndPoint {
 public:
  EndPointType type() const override { return EndPointType::post; }
  std::string endPoint() const override { return "/api/hostile/*"; }
  void registerOn(Router& routes, const std::shared_ptr<LocalServer>&) override {
    routes.post(
        "/api/hostile/json",
        [](HttpRequest& request) -> awaitable<HttpResponse> {
          const json value = co_await readJsonBody(request);
          co_return respond({{"type", value.type_name()}}, 200, request);
        },
        RouteOptions{JsonLimits().maxBytes});
    routes.get("/api/hostile/file", [this](HttpRequest& request) -> awaitable<HttpResponse> {
      auto body = FileBody::open(file.string());
      // The file loses its second half after its length was taken.
      if (request.query("shrink")) ::truncate(file.c_str(), static_cast<off_t>(body->length() / 2));
      co_return HttpResponse::fromFile(body, "application/octet-stream");
    });
    WebSocketRoute flood;
    flood.onUpgrade = [this](std::shared_ptr<WebSocketConnection> connection) {
      connection->onClose([this] { ++floodClosed; });
      for (int i = 0; i < 400; ++i) connection->sendText(std::string(100 * 1024, 'x'));
    };
    routes.webSocket("/api/hostile/flood", std::move(flood));
  }

  std::filesystem::path file;
  std::atomic<int> floodClosed{0};
};

class HostileClientTest : public ServerTest {
 protected:
  std::shared_ptr<LocalServer> serve(bool tls) {
    auto server = makeServer(std::nullopt, tls);
    server->registerEndPoint(hostile);
    start(server);
    return server;
  }

  // Sends `bytes` on a plain connection and reads what comes back, until the
  // server closes or `until` has arrived.
  static std::string exchange(int port, const std::string& bytes, const std::string& until = {}) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    timeval limit{20, 0};  // never hang the test
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
    std::string answer;
    char buffer[4096];
    while (until.empty() || answer.find(until) == std::string::npos) {
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      answer.append(buffer, n);
    }
    return answer;
  }

  std::shared_ptr<HostileEndPoint> hostile = std::make_shared<HostileEndPoint>();
};

TEST_F(HostileClientTest, JsonBodiesOutsideTheirBoundsAreRefusedWithoutGrowing) {
  auto server = serve(true);
  const auto deep = scratch.path() / "deep";
  const auto huge = scratch.path() / "huge";
  writeFile(deep, std::string(60'000, '['));
  writeFile(huge, std::string(30'000'000, '['));
  const std::size_t before = residentBytes();

  static const struct {
    const char* name;
    std::string data;
    int status;
    const char* reason;
  } kCases[] = {
      {"valid", "{\"a\":[1,2]}", 200, nullptr},
      {"deep", "@" + deep.string(), 400, "JSON nested deeper than 64 levels"},
      {"huge and deep", "@" + huge.string(), 413, "Payload Too Large"},
      {"malformed", "{\"a\":", 400, "Malformed JSON body"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A simple cross-origin POST, as any web page may send without a pre-flight.
    const auto result = curl({"-H", "Content-Type: text/plain", "-H", "Origin: https://evil.example",
                              "--data-binary", c.data, url(server, "/api/hostile/json")});
    EXPECT_EQ(result.status, c.status) << result.error;
    if (c.reason) {
      EXPECT_EQ(json::parse(result.body, nullptr, false), (json{{"error", true}, {"reason", c.reason}}));
    }
  }
  EXPECT_LT(residentBytes(), before + 100 * kMiB);
}

TEST_F(HostileClientTest, RefusedRequestsLeaveTheirBodiesUnread) {
  auto server = serve(false);
  const int port = server->port();

  // The answer comes on the head alone: the body is never needed.
  std::string answer = exchange(port, "POST /api/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 29000000\r\n\r\n");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 404 Not Found");
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);

  answer = exchange(port,
                    "POST /api/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
                    "\r\n\r\n");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 404 Not Found") << "no 100 Continue for a refusal";

  answer = exchange(port, "POST /api/hostile/json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 70000\r\n\r\n");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 413 Payload Too Large") << "over the route's limit";

  // A small unread body is dropped and the connection goes on.
  answer = exchange(port,
                    "POST /api/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"
                    "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found", 0), 0u) << answer;
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;

  // Many clients each pushing a big body nobody asked for (one buffer for
  // all of them: the clients share the server's process and its RSS).
  const std::string request =
      "POST /api/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 29000000\r\n\r\n" + std::string(8 * kMiB, 'a');
  const std::size_t before = residentBytes();
  std::vector<std::thread> clients;
  for (int i = 0; i < 24; ++i) clients.emplace_back([port, &request] { exchange(port, request); });
  for (auto& client : clients) client.join();
  EXPECT_LT(residentBytes(), before + 100 * kMiB);
  EXPECT_EQ(curl({url(server, "/api/hello", false)}).status, 200);
}

// A chunk whose declared size takes the body over the route's limit is
// refused with 413 as soon as its size line arrives, whatever follows.
TEST_F(HostileClientTest, ChunkOverTheRouteLimitIsRefusedAtItsSizeLine) {
  auto server = serve(false);
  static const struct {
    const char* name;
    std::string body;  // after the head; the client then waits
    const char* status;
  } kCases[] = {
      {"one byte over", "10001\r\n" + std::string(100, 'a'), "HTTP/1.1 413 Payload Too Large"},
      {"thirty million", "1C9C382\r\n" + std::string(100, 'a'), "HTTP/1.1 413 Payload Too Large"},
      {"the second chunk crosses", "8000\r\n" + std::string(0x8000, 'a') + "\r\n8001\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"a size beyond 64 bits", "1ffffffffffffffff\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string answer =
        exchange(server->port(),
                 "POST /api/hostile/json HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body,
                 "\r\n\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status) << answer;
  }
}

// A client that goes on uploading after its refusal still reads the refusal:
// the server ends its side in order (close_notify, FIN) and drains what comes
// before it closes, rather than resetting the connection under the answer.
TEST_F(HostileClientTest, OverLimitChunkedUploadReadsItsRefusal) {
  auto server = serve(true);
  const std::string command = "head -c 100000000 /dev/zero | curl -sS --cacert " + certificatePath().string() +
                              " -X POST -H 'Content-Type: text/plain' -H 'Transfer-Encoding: chunked' -T - -o /dev/null"
                              " -w '%{http_code}' " + url(server, "/api/hostile/json");
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto result = runProcess({"bash", "-c", command}, std::chrono::seconds(60));
    EXPECT_EQ(result.out, "413") << result.err;
  }
}

TEST_F(HostileClientTest, HeadLinesEndOnlyAtCrLf) {
  auto server = serve(false);
  for (const char* request : {"GET /api/hello HTTP/1.1\r\nX: \rHost: evil\r\n\r\n",
                              "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX: a\rb\r\n\r\n"}) {
    SCOPED_TRACE(request);
    const std::string answer = exchange(server->port(), request);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 400 Bad Request");
  }
}

TEST_F(HostileClientTest, FileBodiesArriveWholeWithoutBeingHeldInMemory) {
  auto server = serve(true);
  hostile->file = scratch.path() / "big.bin";
  {
    std::ofstream out(hostile->file, std::ios::binary);
    std::string block(kMiB, '\0');
    for (int i = 0; i < 200; ++i) {
      for (std::size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(i * 31 + j / 4096);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const auto received = scratch.path() / "received.bin";
  const std::size_t before = residentBytes();
  const auto whole = runProcess({"curl", "-sS", "--cacert", certificatePath().string(), "-o", received.string(),
                                 "-w", "%{http_code} %{size_download}", url(server, "/api/hostile/file")},
                                std::chrono::seconds(120));
  EXPECT_EQ(whole.out, "200 209715200") << whole.err;
  EXPECT_LT(residentBytes(), before + 16 * kMiB);
  const auto sums = runProcess({"sha256sum", hostile->file.string(), received.string()});
  ASSERT_EQ(sums.exitCode, 0);
  const auto firstSum = sums.out.substr(0, 64);
  EXPECT_EQ(sums.out.substr(sums.out.find('\n') + 1, 64), firstSum);

  // A file that shrinks while it is sent ends the connection short of its
  // declared length (curl: "transfer closed with ... bytes remaining").
  const auto cut = runProcess({"curl", "-sS", "--cacert", certificatePath().string(), "-o", received.string(),
                               "-w", "%{http_code}", url(server, "/api/hostile/file?shrink=1")},
                              std::chrono::seconds(120));
  EXPECT_EQ(cut.exitCode, 18) << cut.err;
  EXPECT_LE(std::filesystem::file_size(received), 100 * kMiB);
  EXPECT_TRUE(log.contains("HTTP file body ended")) << log.joined();
}

TEST_F(HostileClientTest, WebSocketClientThatNeverReadsIsClosed) {
  auto server = serve(true);
  const std::size_t before = residentBytes();
  std::thread client([&] {
    runProcess({VELTRIX_PYTHON3, VELTRIX_TEST_DATA_DIR "/client.py", "ws-silent", std::to_string(server->port()),
                certificatePath().string(), "/api/hostile/flood"},
               std::chrono::seconds(40));
  });
  EXPECT_TRUE(waitFor([&] { return hostile->floodClosed.load() == 1; }, std::chrono::seconds(35)));
  EXPECT_TRUE(log.contains("WebSocket client is not reading")) << log.joined();
  EXPECT_LT(residentBytes(), before + 64 * kMiB);
  client.join();
}

// A flood of requests, each with a long path and a long origin, must leave
// the log's earlier history in place: above the throttle's rate each second's
// request lines are summarised, and every line holds a bounded piece of what
// the client sent. Every request is still accounted for, in its own line or
// in a summary.
TEST_F(HostileClientTest, RequestFloodLeavesTheLogHistoryInPlace) {
  struct ScopedLogFolder {
    explicit ScopedLogFolder(const std::filesystem::path& folder) { Log().setLogPath(folder); }
    ~ScopedLogFolder() {
      Log().flush();
      Log().setLogPath(std::nullopt);
    }
  };
  const auto folder = scratch.path() / "log";
  std::filesystem::create_directories(folder);
  writeFile(folder / "New Quorvale.1.log", "the oldest history\n");
  ScopedLogFolder logFolder(folder);
  Log().info("Before the flood");
  Log().flush();

  auto server = makeServer();
  start(server);
  constexpr int kRequests = 3000;
  const auto result = runProcess({VELTRIX_PYTHON3, VELTRIX_TEST_DATA_DIR "/client.py", "flood",
                                  std::to_string(server->port()), certificatePath().string(),
                                  std::to_string(kRequests), "8000"});
  ASSERT_EQ(result.out, "status 404 3000\n") << result.err;

  // The summary of the flood's last second comes once that second is over.
  const auto accounted = [&] {
    int requests = 0;
    for (const auto& line : log.lines()) {
      if (line.find("HTTP GET /api/flood/") != std::string::npos) ++requests;
      if (const auto at = line.find("HTTP flood: "); at != std::string::npos) {
        requests += std::stoi(line.substr(at + std::strlen("HTTP flood: ")));
      }
    }
    return requests;
  };
  EXPECT_TRUE(waitFor([&] { return accounted() == kRequests; })) << accounted();
  // A 404 is the router's refusal, which the request log sees thrown.
  EXPECT_TRUE(log.contains(" more requests in one second, summarised here instead of one line each; by status: threw x"));
  EXPECT_TRUE(log.contains("xxxx... (8000 bytes) THREW [404 Not Found] [origin=https://oooo"));
  Log().flush();

  EXPECT_NE(readFile(folder / "New Quorvale.log").find("Before the flood"), std::string::npos);
  EXPECT_EQ(readFile(folder / "New Quorvale.1.log"), "the oldest history\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "New Quorvale.2.log"));
}

}  // namespace
}  // namespace veltrix::test
