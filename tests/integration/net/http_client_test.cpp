// Guards the outgoing HTTP client against a real server: answers read whole,
// downloads that never leave a partial or planted file behind, limits that
// hold (size, time, hosts), and credentials or secrets that never reach a
// host or a log line they were not meant for.

#include "net/http_client.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>

#include "foundation/log.h"
#include "recording_server.h"

namespace veltrix::net {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::RecordingServer;

// What recording_server.py sends for /bytes/<n>.
std::string pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i & 0xff);
  return bytes;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string describe(const HttpResult& result) {
  if (const auto* failed = std::get_if<HttpError>(&result)) {
    return "error " + std::to_string(static_cast<int>(failed->kind)) + ": " + failed->message;
  }
  return "status " + std::to_string(std::get<HttpResponse>(result).status);
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    HttpClient::Options options;
    options.extraCaFile = server_.caFile();
    client_ = HttpClient::create(options);
  }

  static HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    request.schemes = Scheme::HttpAndHttps;
    return request;
  }

  static const HttpResponse& ok(const HttpResult& result) {
    const auto* response = std::get_if<HttpResponse>(&result);
    if (!response) throw std::runtime_error("request failed: " + describe(result));
    return *response;
  }

  static std::optional<HttpErrorKind> failure(const HttpResult& result) {
    if (const auto* failed = std::get_if<HttpError>(&result)) return failed->kind;
    return std::nullopt;
  }

  // start() with a bound on the wait, so a lost completion fails the test
  // instead of hanging it.
  HttpResult startAndWait(HttpRequest request, std::shared_ptr<HttpTransfer>* transfer = nullptr,
                          const std::function<void()>& whileRunning = {}) {
    auto promise = std::make_shared<std::promise<HttpResult>>();
    auto future = promise->get_future();
    auto handle = client_->start(std::move(request), [promise](HttpResult r) { promise->set_value(std::move(r)); });
    if (transfer) *transfer = handle;
    if (whileRunning) whileRunning();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      throw std::runtime_error("no completion");
    }
    return future.get();
  }

  RecordingServer server_;
  test::ScopedTempDir dir_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(HttpClientTest, AnswersStatusHeadersAndBody) {
  for (const auto& url : {server_.http("/status/201"), server_.https("/status/404"), server_.https("/status/500")}) {
    SCOPED_TRACE(url);
    auto result = client_->perform(get(url));
    const auto& response = ok(result);
    const long status = std::stol(url.substr(url.rfind('/') + 1));
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body, "status " + std::to_string(status));
    EXPECT_EQ(response.header("x-test"), "yes");
    std::vector<std::string> tests;
    for (const auto& [name, value] : response.headers) {
      if (name == "x-test") tests.push_back(value);
    }
    EXPECT_EQ(tests, (std::vector<std::string>{"yes", "again"}));
    EXPECT_EQ(response.effectiveUrl, url);
    EXPECT_EQ(response.bytesReceived, response.body.size());
  }
}

TEST_F(HttpClientTest, PostSendsBodyContentTypeAndHeaders) {
  HttpRequest request = get(server_.https("/echo"));
  request.method = "POST";
  request.body = "grant_type=x&code=a%20b";
  request.contentType = "application/x-www-form-urlencoded";
  request.headers = {{"X-Client", "tests"}};
  ok(client_->perform(request));
  auto received = server_.requests().back();
  EXPECT_EQ(received["method"], "POST");
  EXPECT_EQ(received["body"], request.body);
  EXPECT_EQ(RecordingServer::header(received, "content-type"), request.contentType);
  EXPECT_EQ(RecordingServer::header(received, "x-client"), "tests");
  EXPECT_EQ(RecordingServer::header(received, "cookie"), std::nullopt);
}

TEST_F(HttpClientTest, RefusesBeforeSending) {
  struct Case {
    const char* name;
    std::function<void(HttpRequest&)> change;
  };
  const Case kCases[] = {
      {"http when only https is allowed", [](HttpRequest& r) { r.schemes = Scheme::HttpsOnly; }},
      {"ftp", [&](HttpRequest& r) { r.url = "ftp://127.0.0.1:1/echo"; }},
      {"file", [](HttpRequest& r) { r.url = "file:///etc/passwd"; }},
      {"no URL", [](HttpRequest& r) { r.url = "echo"; }},
      {"method", [](HttpRequest& r) { r.method = "DELETE"; }},
      {"header value with a line break", [](HttpRequest& r) { r.headers = {{"X-A", "1\r\nX-Injected: 1"}}; }},
      {"header name with a colon", [](HttpRequest& r) { r.headers = {{"X-A: 1", "2"}}; }},
      {"token with a line break", [](HttpRequest& r) { r.bearerToken = "t\r\nX-Injected: 1"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = get(server_.http("/echo"));
    c.change(request);
    EXPECT_EQ(failure(client_->perform(request)), HttpErrorKind::Refused);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, VerifiesCertificates) {
  // Without the test CA the server's certificate is one nobody vouches for.
  auto untrusting = HttpClient::create({});
  EXPECT_EQ(failure(untrusting->perform(get(server_.https("/echo")))), HttpErrorKind::Tls);
  EXPECT_EQ(ok(client_->perform(get(server_.https("/echo", "localhost")))).status, 200);
}

TEST_F(HttpClientTest, StreamsLargeFileIntoPlace) {
  // Larger than the memory cap, in both framings, over an existing file.
  constexpr std::size_t kSize = 8 * 1024 * 1024 + 17;
  const mode_t mask = ::umask(022);
  ::umask(mask);
  for (const char* query : {"", "?chunked=1"}) {
    SCOPED_TRACE(query);
    const fs::path destination = dir_.path() / "report.bin";
    test::writeFile(destination, "old");
    HttpRequest request = get(server_.http("/bytes/" + std::to_string(kSize) + query));
    request.destination = destination;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    request.progress = [&](std::uint64_t received, std::uint64_t total) { reports.emplace_back(received, total); };
    auto result = client_->perform(request);
    const auto& response = ok(result);
    EXPECT_EQ(response.file, destination);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.bytesReceived, kSize);
    EXPECT_TRUE(test::readFile(destination) == pattern(kSize));
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"report.bin"});
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);

    ASSERT_FALSE(reports.empty());
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_LE(reports[i - 1].first, reports[i].first);
    EXPECT_EQ(reports.back().first, kSize);
    EXPECT_EQ(reports.back().second, std::string(query).empty() ? kSize : 0u);
  }
}

TEST_F(HttpClientTest, FailedDownloadKeepsExistingFile) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::uint64_t> maxFileBytes;
    HttpErrorKind kind;
  };
  const Case kCases[] = {
      {"error status", "/status/404", std::nullopt, HttpErrorKind::Status},
      {"announced size over the cap", "/bytes/100000", 1000, HttpErrorKind::TooLarge},
      {"streamed size over the cap", "/bytes/100000?chunked=1", 1000, HttpErrorKind::TooLarge},
      {"cut short", "/stall/1000", std::nullopt, HttpErrorKind::Timeout},
  };
  const fs::path destination = dir_.path() / "keep.txt";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::writeFile(destination, "precious");
    HttpRequest request = get(server_.http(c.path));
    request.destination = destination;
    request.maxFileBytes = c.maxFileBytes;
    request.idleTimeout = std::chrono::milliseconds(300);
    auto result = client_->perform(request);
    EXPECT_EQ(failure(result), c.kind) << describe(result);
    EXPECT_EQ(test::readFile(destination), "precious");
    EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"keep.txt"});
  }
  HttpRequest request = get(server_.http("/status/404"));
  request.destination = dir_.path() / "missing-folder" / "x";
  EXPECT_EQ(failure(client_->perform(request)), HttpErrorKind::Status);
  request.url = server_.http("/bytes/10");
  EXPECT_EQ(failure(client_->perform(request)), HttpErrorKind::File);
}

// A run of transfers reuses easy handles: each step here starts from the
// completion of the one before, on the client's thread, as a batch of
// downloads does, so the handle the last hop left is the one the next takes.
// Nothing of a step (its token, headers, body, file, byte cap, or its being
// cancelled) may reach the step after it.
TEST_F(HttpClientTest, AHandleUsedAgainCarriesNothingOfTheTransferBefore) {
  const fs::path capped = dir_.path() / "capped.bin";
  const fs::path kept = dir_.path() / "kept.bin";
  const fs::path cancelled = dir_.path() / "cancelled.bin";
  struct Step {
    const char* name;
    HttpRequest request;
    bool cancelOnFirstBytes = false;
  };
  auto with = [](HttpRequest request, const std::function<void(HttpRequest&)>& change) {
    change(request);
    return request;
  };
  std::vector<Step> steps = {
      {"a POST with a token, a header and a body", with(get(server_.https("/echo")), [](HttpRequest& r) {
         r.method = "POST";
         r.body = "secret body";
         r.contentType = "text/plain";
         r.bearerToken = "token-1";
         r.headers = {{"X-Secret", "s1"}};
       })},
      {"a bare GET after it", get(server_.https("/echo"))},
      {"a download over its byte cap", with(get(server_.http("/bytes/5000")), [&](HttpRequest& r) {
         r.destination = capped;
         r.maxFileBytes = 100;
         r.bearerToken = "token-2";
       })},
      {"an uncapped answer in memory after it", get(server_.http("/bytes/5000"))},
      {"a download with a token", with(get(server_.https("/bytes/3000")), [&](HttpRequest& r) {
         r.destination = kept;
         r.bearerToken = "token-3";
         r.headers = {{"X-Secret", "s3"}};
       })},
      {"a bare GET after the download", get(server_.http("/echo"))},
      {"a download cancelled mid-way", with(get(server_.http("/stall/100000")), [&](HttpRequest& r) {
         r.destination = cancelled;
         r.bearerToken = "token-4";
       }), true},
      {"a bare GET after the cancel", get(server_.https("/echo"))},
  };

  std::mutex mutex;
  std::vector<HttpResult> results;
  std::shared_ptr<HttpTransfer> running;
  std::promise<void> finished;
  std::function<void(std::size_t)> run = [&](std::size_t i) {
    if (i == steps.size()) return finished.set_value();
    HttpRequest request = steps[i].request;
    if (steps[i].cancelOnFirstBytes) {
      request.progress = [&](std::uint64_t, std::uint64_t) {
        std::lock_guard lock(mutex);
        if (running) running->cancel();
      };
    }
    auto transfer = client_->start(std::move(request), [&, i](HttpResult result) {
      {
        std::lock_guard lock(mutex);
        results.push_back(std::move(result));
        running.reset();
      }
      run(i + 1);
    });
    std::lock_guard lock(mutex);
    if (results.size() == i) running = transfer;
  };
  run(0);
  ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(results.size(), steps.size());

  // What the server saw of an /echo request.
  auto echoed = [](const HttpResult& result) { return json::parse(ok(result).body); };
  for (std::size_t i : {std::size_t{1}, std::size_t{5}, std::size_t{7}}) {
    SCOPED_TRACE(steps[i].name);
    const auto seen = echoed(results[i]);
    EXPECT_EQ(seen["method"], "GET");
    EXPECT_EQ(seen["body"], "");
    for (const char* name : {"authorization", "x-secret", "content-type"}) {
      EXPECT_EQ(RecordingServer::header(seen, name), std::nullopt) << name;
    }
    EXPECT_EQ(ok(results[i]).file, std::nullopt);
  }
  EXPECT_EQ(RecordingServer::header(echoed(results[0]), "authorization"), "Bearer token-1");
  EXPECT_EQ(failure(results[2]), HttpErrorKind::TooLarge) << describe(results[2]);
  EXPECT_EQ(ok(results[3]).body, pattern(5000));
  EXPECT_EQ(ok(results[4]).file, kept);
  EXPECT_EQ(failure(results[6]), HttpErrorKind::Cancelled) << describe(results[6]);
  // Only the download that arrived left a file, and nothing wrote into it
  // after it.
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"kept.bin"});
  EXPECT_TRUE(test::readFile(kept) == pattern(3000));
}

TEST_F(HttpClientTest, BodyInMemoryIsCapped) {
  struct Case {
    const char* path;
    bool fits;
  };
  const Case kCases[] = {
      {"/bytes/1000", true},
      {"/bytes/1001", false},
      {"/bytes/1000?chunked=1", true},
      {"/bytes/50000?chunked=1", false},
  };
  // Headers count apart from the body, with a limit of their own.
  EXPECT_EQ(ok(client_->perform(get(server_.http("/headers/100")))).headers.size(), 103u);  // with Server, Date and Content-Length
  EXPECT_EQ(failure(client_->perform(get(server_.http("/headers/10000")))), HttpErrorKind::TooLarge);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    HttpRequest request = get(server_.http(c.path));
    request.maxBodyBytes = 1000;
    auto result = client_->perform(request);
    if (c.fits) {
      EXPECT_EQ(ok(result).body, pattern(1000));
    } else {
      EXPECT_EQ(failure(result), HttpErrorKind::TooLarge) << describe(result);
    }
  }
}

TEST_F(HttpClientTest, TimeOuts) {
  HttpRequest idle = get(server_.http("/stall/5000"));
  idle.idleTimeout = std::chrono::milliseconds(300);
  std::uint64_t seen = 0;
  idle.progress = [&](std::uint64_t received, std::uint64_t) { seen = received; };
  auto result = client_->perform(idle);
  EXPECT_EQ(failure(result), HttpErrorKind::Timeout) << describe(result);
  EXPECT_EQ(seen, 5000u);

  HttpRequest total = get(server_.http("/hold"));
  total.totalTimeout = std::chrono::milliseconds(100);
  EXPECT_EQ(failure(client_->perform(total)), HttpErrorKind::Timeout);

  // Nothing listens on the port of a closed socket: refused at once, which is
  // not a time-out.
  EXPECT_EQ(failure(client_->perform(get("http://127.0.0.1:1/"))), HttpErrorKind::Transport);
}

TEST_F(HttpClientTest, CancelMidTransferLeavesNoFile) {
  HttpRequest request = get(server_.http("/stall/100000"));
  request.destination = dir_.path() / "partial.bin";
  std::atomic<bool> started{false};
  request.progress = [&](std::uint64_t, std::uint64_t) { started = true; };
  std::shared_ptr<HttpTransfer> transfer;
  auto result = startAndWait(request, &transfer, [&] {
    ASSERT_TRUE(test::waitFor([&] { return started.load(); }));
    // The temporary file is there while the transfer runs.
    EXPECT_EQ(entries(dir_.path()).size(), 1u);
    transfer->cancel();
    transfer->cancel();
  });
  EXPECT_EQ(failure(result), HttpErrorKind::Cancelled);
  EXPECT_TRUE(entries(dir_.path()).empty());
  transfer->cancel();  // after the end: harmless

  // A client that goes away ends its transfers the same way.
  std::promise<HttpResult> ended;
  started = false;
  client_->start(request, [&](HttpResult r) { ended.set_value(std::move(r)); });
  ASSERT_TRUE(test::waitFor([&] { return started.load(); }));
  client_.reset();
  EXPECT_EQ(failure(ended.get_future().get()), HttpErrorKind::Cancelled);
  EXPECT_TRUE(entries(dir_.path()).empty());
}

TEST_F(HttpClientTest, RedirectsKeepCredentialsOnTheirOrigin) {
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    bool tokenFollows;
  };
  const Case kCases[] = {
      {"same origin", server_.https("/redirect"), "/echo", true},
      {"another host", server_.https("/redirect"), server_.https("/echo", "localhost"), false},
      {"another port", server_.http("/redirect"), server_.https("/echo"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.requests().size();
    HttpRequest request = get(c.from + "?to=" + c.to);
    request.bearerToken = "token-123";
    request.headers = {{"Cookie", "session=1"}, {"X-Other", "kept"}};
    auto result = client_->perform(request);
    EXPECT_EQ(ok(result).status, 200);
    auto log = server_.requests();
    ASSERT_EQ(log.size(), before + 2);
    EXPECT_EQ(RecordingServer::header(log[before], "authorization"), "Bearer token-123");
    const auto& second = log[before + 1];
    EXPECT_EQ(second["path"], "/echo");
    EXPECT_EQ(RecordingServer::header(second, "authorization"),
              c.tokenFollows ? std::optional<std::string>("Bearer token-123") : std::nullopt);
    EXPECT_EQ(RecordingServer::header(second, "cookie").has_value(), c.tokenFollows);
    EXPECT_EQ(RecordingServer::header(second, "x-other"), "kept");
  }
}

TEST_F(HttpClientTest, RedirectedPostFollowsTheStatusRules) {
  struct Case {
    int code;
    const char* method;
    const char* body;
  };
  const Case kCases[] = {{303, "GET", ""}, {302, "GET", ""}, {307, "POST", "a=1"}, {308, "POST", "a=1"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    HttpRequest request = get(server_.http("/redirect?to=/echo&code=" + std::to_string(c.code)));
    request.method = "POST";
    request.body = "a=1";
    request.contentType = "application/x-www-form-urlencoded";
    auto echoed = json::parse(ok(client_->perform(request)).body);
    EXPECT_EQ(echoed["method"], c.method);
    EXPECT_EQ(echoed["body"], c.body);
  }
}

TEST_F(HttpClientTest, RefusedRedirects) {
  struct Case {
    const char* name;
    std::string to;
    Scheme schemes;
  };
  const Case kCases[] = {
      {"file", "file:///etc/passwd", Scheme::HttpAndHttps},
      {"ftp", "ftp://127.0.0.1:21/x", Scheme::HttpAndHttps},
      {"data", "data:text/plain,hi", Scheme::HttpAndHttps},
      {"down to http", server_.http("/echo"), Scheme::HttpsOnly},
      {"endless", "/loop", Scheme::HttpAndHttps},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = get(server_.https("/redirect?to=" + c.to));
    request.schemes = c.schemes;
    request.destination = dir_.path() / "target";
    auto result = client_->perform(request);
    EXPECT_EQ(failure(result), HttpErrorKind::Refused) << describe(result);
    EXPECT_TRUE(entries(dir_.path()).empty());
  }
  for (const auto& received : server_.requests()) EXPECT_NE(received["path"], "/echo");

  HttpRequest unfollowed = get(server_.https("/redirect?to=/echo"));
  unfollowed.followRedirects = false;
  auto result = client_->perform(unfollowed);
  EXPECT_EQ(ok(result).status, 302);
  EXPECT_EQ(ok(result).header("location"), "/echo");
}

TEST_F(HttpClientTest, LimitsTransfersPerHost) {
  HttpClient::Options options;
  options.perHostLimit = 2;
  client_ = HttpClient::create(options);
  std::mutex mutex;
  std::vector<HttpResult> results;
  std::vector<std::shared_ptr<HttpTransfer>> transfers;
  for (int i = 0; i < 6; ++i) {
    transfers.push_back(client_->start(get(server_.http("/hold")), [&](HttpResult r) {
      std::lock_guard lock(mutex);
      results.push_back(std::move(r));
    }));
  }
  ASSERT_TRUE(test::waitFor([&] {
    std::lock_guard lock(mutex);
    return results.size() == 6;
  }));
  for (const auto& result : results) EXPECT_EQ(ok(result).body, "held");
  EXPECT_EQ(server_.stats()["maxHolds"], 2);
}

TEST_F(HttpClientTest, QueuesDoNotWaitForEachOther) {
  // One caller's queue is full with slow answers to one host; another
  // caller's request to that host starts at once rather than last.
  HttpClient::Options options;
  options.perHostLimit = 2;
  client_ = HttpClient::create(options);
  const std::uint64_t busy = HttpClient::newQueue();
  const std::uint64_t other = HttpClient::newQueue();
  EXPECT_NE(busy, other);
  std::mutex mutex;
  std::vector<std::string> finished;
  auto record = [&](std::string name) {
    return [&, name](HttpResult r) {
      EXPECT_TRUE(std::holds_alternative<HttpResponse>(r)) << name << ": " << describe(r);
      std::lock_guard lock(mutex);
      finished.push_back(name);
    };
  };
  std::vector<std::shared_ptr<HttpTransfer>> transfers;
  for (int i = 0; i < 6; ++i) {
    HttpRequest request = get(server_.http("/hold"));
    request.queue = busy;
    transfers.push_back(client_->start(request, record("busy")));
  }
  HttpRequest quick = get(server_.http("/echo"));
  quick.queue = other;
  transfers.push_back(client_->start(quick, record("other")));
  ASSERT_TRUE(test::waitFor([&] {
    std::lock_guard lock(mutex);
    return finished.size() == 7;
  }));
  const auto at = std::find(finished.begin(), finished.end(), "other") - finished.begin();
  EXPECT_LT(at, 6) << "the other queue's request waited for all of the busy one's";
}

TEST_F(HttpClientTest, LogHoldsNoSecrets) {
  std::mutex mutex;
  std::vector<std::string> lines;
  const LogLevel level = Log().level();
  Log().setLevel(LogLevel::verbose);
  Log().setWebConsoleHandler([&](LogLevel, const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  for (const auto& url : {server_.https("/echo?code=query-secret#fragment-secret"),
                          server_.https("/status/500?code=query-secret"),
                          server_.https("/redirect?to=/echo%3Fcode%3Dquery-secret"),
                          std::string("https://user:password-secret@127.0.0.1:1/?code=query-secret"),
                          server_.http("/echo?code=query-secret")}) {
    HttpRequest request = get(url);
    request.schemes = Scheme::HttpsOnly;
    request.method = "POST";
    request.body = "body-secret";
    request.bearerToken = "token-secret";
    client_->perform(request);
  }
  Log().setWebConsoleHandler(nullptr);
  Log().setLevel(level);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    for (const char* secret : {"query-secret", "fragment-secret", "password-secret", "body-secret", "token-secret"}) {
      EXPECT_EQ(line.find(secret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace veltrix::net
