// The fetcher decides what goes on the network (scheme, token) and what
// happens to the destination; the transport itself is faked here and real
// in the integration tests.
#include "clipboard/authenticated_file_fetcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "clipboard_fakes.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using test::FakeHttpClient;

class FetcherTest : public ::testing::Test {
 protected:
  std::optional<ClipboardError> fetch(const std::string& url, std::optional<std::string> address,
                                      const fs::path& destination,
                                      std::optional<Clock::time_point> modified = std::nullopt) {
    AuthenticatedFileFetcher fetcher({{"https://cloud/a", "TOKEN-A"}, {"http://cloud/plain", "TOKEN-P"}}, client);
    std::promise<std::optional<ClipboardError>> result;
    fetcher.download(url, address, modified, destination, [&](std::optional<ClipboardError> e) { result.set_value(e); });
    return result.get_future().get();
  }

  test::ScopedTempDir dir;
  FakeHttpClient client;
};

TEST_F(FetcherTest, RefusesUrlsThatAreNotHttpWithoutAnyRequest) {
  static constexpr struct {
    const char* url;
    const char* message;
  } kCases[] = {
      {"not a url", "Invalid downloadUrl: not a url"},
      {"file:///etc/passwd", "Invalid downloadUrl: file:///etc/passwd"},
      {"ftp://host/x", "Invalid downloadUrl: ftp://host/x"},
      {"https:///nohost", "Invalid downloadUrl: https:///nohost"},
      {"https://user:secret@host/x?sig=abc#f", nullptr},
  };
  client.serve("https://user:secret@host/x?sig=abc#f", {200, "x"});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto error = fetch(c.url, std::nullopt, dir.path() / "out");
    if (c.message == nullptr) {
      EXPECT_FALSE(error);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "AuthenticatedFileFetcher");
    EXPECT_EQ(error->code, -1);
    EXPECT_EQ(error->message, c.message);
  }
  EXPECT_EQ(client.requests().size(), 1u);
}

TEST_F(FetcherTest, SendsTheTokenOfExactlyTheItemsAddress) {
  client.serve("https://cloud/f", {200, "data"});
  client.serve("http://127.0.0.1:8/f", {200, "data"});
  static constexpr struct {
    const char* url;
    const char* address;
    const char* token;
  } kCases[] = {
      {"https://cloud/f", "https://cloud/a", "TOKEN-A"},
      {"https://cloud/f", "https://CLOUD/a", nullptr},
      {"https://cloud/f", nullptr, nullptr},
      {"https://cloud/f", "https://cloud/unknown", nullptr},
      {"http://127.0.0.1:8/f", "https://cloud/a", "TOKEN-A"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.url) + " " + (c.address ? c.address : "-"));
    auto address = c.address ? std::optional<std::string>(c.address) : std::nullopt;
    ASSERT_FALSE(fetch(c.url, address, dir.path() / "out"));
    const auto sent = client.requests().back();
    EXPECT_EQ(sent.bearerToken.has_value(), c.token != nullptr);
    if (c.token) {
      EXPECT_EQ(*sent.bearerToken, c.token);
    }
    EXPECT_EQ(sent.schemes, net::Scheme::HttpAndHttps);
    EXPECT_EQ(sent.totalTimeout, std::chrono::seconds(600));
  }
}

TEST_F(FetcherTest, NeverSendsATokenOverPlainHttpToAnotherMachine) {
  client.serve("http://cloud/f", {200, "data"});
  auto error = fetch("http://cloud/f", "http://cloud/plain", dir.path() / "out");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -1);
  EXPECT_TRUE(client.requests().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

TEST_F(FetcherTest, AFailedAnswerLeavesTheDestinationAndRemovesNewFolders) {
  test::writeFile(dir.path() / "keep.txt", "old");
  client.serve("https://cloud/missing?sig=secret", {404, "gone"});
  auto error = fetch("https://cloud/missing?sig=secret", std::nullopt, dir.path() / "keep.txt");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 404);
  EXPECT_EQ(error->message, "HTTP 404 for https://cloud/missing");
  EXPECT_EQ(test::readFile(dir.path() / "keep.txt"), "old");

  ASSERT_TRUE(fetch("https://cloud/missing?sig=secret", std::nullopt, dir.path() / "new" / "deep" / "x.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

TEST_F(FetcherTest, ReplacesFilesAndFoldersOnlyWithACompleteFile) {
  client.serve("https://cloud/f", {200, "fresh"});
  test::writeFile(dir.path() / "file", "old");
  fs::create_directories(dir.path() / "folder" / "inner");
  test::writeFile(dir.path() / "folder" / "inner" / "x", "x");
  for (const char* name : {"file", "folder", "made/on/the/way"}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(fetch("https://cloud/f", std::nullopt, dir.path() / name));
    EXPECT_EQ(test::readFile(dir.path() / name), "fresh");
  }
  // Nothing of the downloads stays beside the files.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

TEST_F(FetcherTest, AnAnswerBelow400WithoutBodyIsAnEmptyFile) {
  client.serve("https://cloud/not-modified", {304, ""});
  test::writeFile(dir.path() / "out", "old");
  ASSERT_FALSE(fetch("https://cloud/not-modified", std::nullopt, dir.path() / "out"));
  EXPECT_EQ(test::readFile(dir.path() / "out"), "");
}

TEST_F(FetcherTest, GivesTheFileItsModificationTime) {
  client.serve("https://cloud/f", {200, "x"});
  auto when = AuthenticatedFileFetcher::parseISO("2021-03-04T05:06:07.250Z");
  ASSERT_TRUE(when);
  ASSERT_FALSE(fetch("https://cloud/f", std::nullopt, dir.path() / "dated", when));
  struct stat info {};
  ASSERT_EQ(stat((dir.path() / "dated").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1614834367);
  EXPECT_EQ(info.st_mtim.tv_nsec, 250'000'000);
  EXPECT_EQ(info.st_mode & 0111, 0u);
}

TEST(ParseIsoTest, AcceptsInternetDateTimesWithAndWithoutFractions) {
  static constexpr struct {
    const char* text;
    long long millis;  // since the epoch; -1: no date
  } kCases[] = {
      {"2024-05-01T12:30:45Z", 1714566645000},
      {"2024-05-01T12:30:45.123Z", 1714566645123},
      {"2024-05-01T12:30:45.1234567Z", 1714566645123},
      {"2024-05-01T14:30:45+02:00", 1714566645000},
      {"2024-05-01T10:00:45.5-02:30", 1714566645500},
      {"1970-01-01T00:00:00Z", 0},
      {"", -1},
      {"2024-05-01", -1},
      {"2024-05-01 12:30:45Z", -1},
      {"2024-05-01T12:30:45", -1},
      {"2024-05-01T12:30:45.Z", -1},
      {"2024-13-01T12:30:45Z", -1},
      {"2023-02-29T12:30:45Z", -1},
      {"2024-05-01T12:30:45+0200", -1},
      {"2024-05-01T12:30:45Zjunk", -1},
      {"yesterday", -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto date = AuthenticatedFileFetcher::parseISO(std::string(c.text));
    if (c.millis < 0) {
      EXPECT_FALSE(date);
      continue;
    }
    ASSERT_TRUE(date);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count(), c.millis);
  }
  EXPECT_FALSE(AuthenticatedFileFetcher::parseISO(std::nullopt));
}

}  // namespace
}  // namespace veltrix
