// Clipboard writes against a real cloud file host on the loopback interface,
// through the application's HTTP client: the right token reaches the right
// file, failures are counted, and no redirect carries a token elsewhere.
#include <gtest/gtest.h>

#include "clipboard/authenticated_file_fetcher.h"
#include "clipboard/clipboard_formats.h"
#include "clipboard/clipboard_store.h"
#include "clipboard/clipboard_writer.h"
#include "file_host.h"
#include "unit/clipboard/clipboard_fakes.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
namespace formats = clipboard_formats;
using nlohmann::json;
using test::FileHost;

// The tests run against two hosts, one over TLS and one over plain HTTP, with a fake clipboard in
// place of the desktop's. Members are built in the order of their declaration, so both hosts are
// up before the constructor body makes the client.
class ClipboardDownloadTest : public ::testing::Test {
 protected:
  ClipboardDownloadTest() : https(true), http(false) {
    markMainThread();
    net::HttpClient::Options options;
    // The https host's certificate is checked against this CA file, so it must be handed over
    // before the client is created.
    options.extraCaFile = https.caFile();
    client = net::HttpClient::create(options);
    ClipboardStore::Options storeOptions;
    // Downloads land in the test's own folder, which lets a test look for leftovers there.
    storeOptions.tempFolder = [this]() -> std::optional<fs::path> { return dir.path(); };
    storeOptions.emit = [](const std::string&, const json&) {};
    store = std::make_shared<ClipboardStore>(clipboard, storeOptions);
  }

  // Runs one write to its end: decodes the payload, starts the write and pumps the main loop until
  // the callback has filled `outcome`. If 60 seconds pass without an answer, the caller gets the
  // error "no outcome", so its check fails with a readable text.
  WriteOutcome write(const json& payload) {
    auto decoded = ClipboardWritePayload::fromJson(payload);
    EXPECT_TRUE(decoded);
    std::optional<WriteOutcome> outcome;
    ClipboardWriter::write(*decoded, store, *client, [&](WriteOutcome o) { outcome = std::move(o); });
    EXPECT_TRUE(test::pumpMainUntil([&] { return outcome.has_value(); }, std::chrono::seconds(60)));
    return outcome.value_or(ClipboardError("test", 0, "no outcome"));
  }

  // Takes the parent of the first path on the clipboard, or an empty path if there is none. The
  // first entry must therefore lie directly in the folder of the write, as "a.bin" does, and not
  // in a subfolder.
  fs::path writtenFolder() const {
    auto paths = formats::filePathsFromUriList(clipboard->bytesOf("text/uri-list").value_or(""));
    return paths.empty() ? fs::path() : paths.front().parent_path();
  }

  // The Authorization header each path received, in request order.
  std::map<std::string, json> authorizations(const FileHost& host) {
    // The key is the path with its query, as in "/auth/token-a/a.bin?size=5000". A path requested
    // twice keeps its last header.
    std::map<std::string, json> out;
    for (const auto& request : host.log(*client)) out[request["path"]] = request["authorization"];
    return out;
  }

  test::ScopedTempDir dir;
  FileHost https;
  FileHost http;
  std::unique_ptr<net::HttpClient> client;
  std::shared_ptr<test::FakeClipboard> clipboard = std::make_shared<test::FakeClipboard>();
  std::shared_ptr<ClipboardStore> store;
};

TEST_F(ClipboardDownloadTest, EachFileGetsTheTokenOfItsOwnAddress) {
  // `address` picks the token from `tokensByAddress`, while the path after "/auth/" names the
  // token that the host expects. For "wrong.bin" the two differ: doc-a yields token-a, but the
  // path wants token-b, so this item has to fail. "public.bin" has no address and thus no token.
  const json payload = {
      {"tokensByAddress", {{"https://cloud/doc-a", "token-a"}, {"https://cloud/doc-b", "token-b"}}},
      {"items",
       {{{"kind", "file"}, {"name", "a.bin"}, {"size", 5000}, {"address", "https://cloud/doc-a"},
         {"downloadUrl", https.url("/auth/token-a/a.bin?size=5000")}, {"modified", "2020-01-02T03:04:05Z"}},
        {{"kind", "file"}, {"name", "B/b.bin"}, {"size", 70000}, {"address", "https://cloud/doc-b"},
         {"downloadUrl", https.url("/auth/token-b/b.bin?size=70000")}},
        {{"kind", "file"}, {"name", "wrong.bin"}, {"size", 1}, {"address", "https://cloud/doc-a"},
         {"downloadUrl", https.url("/auth/token-b/wrong.bin")}},
        {{"kind", "file"}, {"name", "public.bin"}, {"size", 64}, {"downloadUrl", https.url("/open/public.bin")}},
        {{"kind", "file"}, {"name", "loopback.bin"}, {"size", 64}, {"address", "https://cloud/doc-b"},
         {"downloadUrl", http.url("/auth/token-b/loopback.bin")}}}}};
  auto outcome = write(payload);
  auto* result = std::get_if<WriteResult>(&outcome);
  // The streamed text is evaluated only when the assertion fails, which is when `outcome` holds
  // the error that `std::get` asks for.
  ASSERT_TRUE(result) << std::get<ClipboardError>(outcome).description();
  // The count covers all five items, the failed one included; four files reach the disk.
  EXPECT_EQ(result->files, 5);
  EXPECT_EQ(result->failures, 1);
  const fs::path folder = writtenFolder();
  EXPECT_EQ(test::readFile(folder / "a.bin"), FileHost::content("a.bin", 5000));
  // The slash in the name "B/b.bin" becomes a subfolder, but the served bytes depend on the last
  // part of the URL, "b.bin".
  EXPECT_EQ(test::readFile(folder / "B" / "b.bin"), FileHost::content("b.bin", 70000));
  EXPECT_EQ(test::readFile(folder / "public.bin"), FileHost::content("public.bin"));
  EXPECT_EQ(test::readFile(folder / "loopback.bin"), FileHost::content("loopback.bin"));
  EXPECT_FALSE(fs::exists(folder / "wrong.bin"));
  // The item's "modified" time must end up on the file. `last_write_time` counts in the file
  // clock, so the parsed system time is converted before the two are compared.
  EXPECT_EQ(fs::last_write_time(folder / "a.bin").time_since_epoch(),
            std::chrono::file_clock::from_sys(*AuthenticatedFileFetcher::parseISO("2020-01-02T03:04:05Z"))
                .time_since_epoch());

  auto seen = authorizations(https);
  EXPECT_EQ(seen["/auth/token-a/a.bin?size=5000"], "Bearer token-a");
  EXPECT_EQ(seen["/auth/token-b/b.bin?size=70000"], "Bearer token-b");
  // The failed request did go out, with the token of its own address and not the one the path
  // would have accepted.
  EXPECT_EQ(seen["/auth/token-b/wrong.bin"], "Bearer token-a");
  // Looking up a path missing from the map also gives null; that the request was made is shown by
  // the file content checked above.
  EXPECT_EQ(seen["/open/public.bin"], nullptr);
  EXPECT_EQ(authorizations(http)["/auth/token-b/loopback.bin"], "Bearer token-b");
}

TEST_F(ClipboardDownloadTest, FailuresAreCountedAndAWriteOfOnlyFailuresLeavesNothing) {
  // Content that was on the clipboard before the write; it has to survive when nothing could be
  // downloaded.
  clipboard->setForeign({{"text/plain", "before"}});
  // Each item fails in its own way: two error statuses, a port where no server is expected, the
  // TLS host addressed by a name the client must refuse, and a URL scheme that is not HTTP.
  const json payload = {
      {"items",
       {{{"kind", "file"}, {"name", "missing"}, {"size", 1}, {"downloadUrl", https.url("/status/404")}},
        {{"kind", "file"}, {"name", "error"}, {"size", 1}, {"downloadUrl", https.url("/status/500")}},
        {{"kind", "file"}, {"name", "closed"}, {"size", 1}, {"downloadUrl", "https://127.0.0.1:1/x"}},
        {{"kind", "file"}, {"name", "untrusted"}, {"size", 1}, {"downloadUrl", https.url("/open/x", "localhost")}},
        {{"kind", "file"}, {"name", "local"}, {"size", 1}, {"downloadUrl", "file:///etc/hostname"}}}}};
  auto outcome = write(payload);
  auto* error = std::get_if<ClipboardError>(&outcome);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "All downloads failed");
  // Whatever the write created in the temporary folder must be gone again, not just the files but
  // their folder too.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(clipboard->bytesOf("text/plain"), "before");
}

TEST_F(ClipboardDownloadTest, ARedirectNeverCarriesTheTokenToAnotherHost) {
  const std::string elsewhere = http.url("/open/leak.bin", "localhost");
  const json payload = {
      {"tokensByAddress", {{"https://cloud/doc", "secret-token"}}},
      {"items",
       {{{"kind", "file"}, {"name", "moved.bin"}, {"size", 64}, {"address", "https://cloud/doc"},
         {"downloadUrl", https.url("/redirect?to=" + elsewhere)}},
        {{"kind", "file"}, {"name", "to-a-file.bin"}, {"size", 64}, {"address", "https://cloud/doc"},
         {"downloadUrl", https.url("/redirect?to=file:///etc/hostname")}}}}};
  auto outcome = write(payload);
  auto* result = std::get_if<WriteResult>(&outcome);
  ASSERT_TRUE(result) << std::get<ClipboardError>(outcome).description();
  // The redirect to a file URL must count as a failure, while the one to the other host is
  // followed.
  EXPECT_EQ(result->failures, 1);
  // The file is named after the item, but its bytes come from the final address, hence the content
  // of "leak.bin".
  EXPECT_EQ(test::readFile(writtenFolder() / "moved.bin"), FileHost::content("leak.bin"));
  EXPECT_FALSE(fs::exists(writtenFolder() / "to-a-file.bin"));
  EXPECT_EQ(authorizations(https)["/redirect?to=" + elsewhere], "Bearer secret-token");
  // The content check above shows that this request arrived, so null here means that it came
  // without a token.
  EXPECT_EQ(authorizations(http)["/open/leak.bin"], nullptr);
}

}  // namespace
}  // namespace veltrix
