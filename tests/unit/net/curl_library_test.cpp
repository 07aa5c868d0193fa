// Guards libcurl's loading on demand: a client costs nothing of libcurl until
// its first request, and a libcurl that cannot be loaded fails requests with
// a reason instead of crashing the process.

#include "net/curl_library.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "net/curl_http_client.h"
#include "net/url_parts.h"
#include "support/test_support.h"

namespace veltrix::net {
namespace {

constexpr const char* kMissingLibrary = "libveltrix-no-such-curl.so.4";

bool curlMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libcurl") != std::string::npos) return true;
  }
  return false;
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// start() with a bound on the wait, so a lost completion fails the test
// instead of hanging it.
HttpResult startAndWait(HttpClient& client, HttpRequest request) {
  auto promise = std::make_shared<std::promise<HttpResult>>();
  auto future = promise->get_future();
  client.start(std::move(request), [promise](HttpResult r) { promise->set_value(std::move(r)); });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw std::runtime_error("the request never completed");
  }
  return future.get();
}

TEST(CurlLibraryTest, MissingLibraryFailsEveryRequestWithTheReason) {
  auto client = makeCurlHttpClient(HttpClient::Options{}, kMissingLibrary);
  // The second request finds the client already without libcurl.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto result = startAndWait(*client, get("https://example.test/a?secret=1"));
    const auto* failed = std::get_if<HttpError>(&result);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->kind, HttpErrorKind::Transport);
    EXPECT_TRUE(failed->message.starts_with("libcurl cannot be loaded: ")) << failed->message;
    EXPECT_NE(failed->message.find(kMissingLibrary), std::string::npos) << failed->message;
  }
  // Shutting down after the failure still returns.
  client.reset();
}

TEST(CurlLibraryTest, MissingLibraryParsesNoUrl) {
  const CurlLibrary missing(kMissingLibrary);
  EXPECT_FALSE(missing.loaded());
  EXPECT_NE(missing.problem().find(kMissingLibrary), std::string::npos) << missing.problem();
  EXPECT_EQ(parseUrl(missing, "https://example.test/"), std::nullopt);
  EXPECT_EQ(resolveUrl(missing, "https://example.test/", "/b"), std::nullopt);
  EXPECT_EQ(loggableUrl(missing, "https://example.test/"), "(invalid URL)");

  const CurlLibrary curl;
  ASSERT_TRUE(curl.loaded()) << curl.problem();
  EXPECT_TRUE(curl.problem().empty());
  auto parts = parseUrl(curl, "https://example.test/x?q");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->loggable, "https://example.test/x");
}

// Each test case runs in a process of its own under CTest; run with others in
// one process, libcurl may already be there.
TEST(CurlLibraryTest, ClientLoadsLibcurlForItsFirstRequestOnly) {
  if (curlMapped()) GTEST_SKIP() << "libcurl was loaded before this test";
  // A client that never gets a request shuts down without loading it.
  makeCurlHttpClient(HttpClient::Options{}).reset();
  auto client = makeCurlHttpClient(HttpClient::Options{});
  EXPECT_FALSE(curlMapped());

  auto result = startAndWait(*client, get("not a url"));
  const auto* failed = std::get_if<HttpError>(&result);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->kind, HttpErrorKind::Refused);
  EXPECT_TRUE(curlMapped());
}

// A job about to start its requests has the client load libcurl while it
// sets itself up; the requests that come after are served as usual.
TEST(CurlLibraryTest, PrepareLoadsLibcurlAheadOfTheFirstRequest) {
  if (curlMapped()) GTEST_SKIP() << "libcurl was loaded before this test";
  auto client = makeCurlHttpClient(HttpClient::Options{});
  client->prepare();
  client->prepare();
  EXPECT_TRUE(test::waitFor([] { return curlMapped(); }, std::chrono::seconds(30)));
  auto result = startAndWait(*client, get("not a url"));
  const auto* failed = std::get_if<HttpError>(&result);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->kind, HttpErrorKind::Refused);
  client->prepare();  // once loaded: nothing
}

}  // namespace
}  // namespace veltrix::net
