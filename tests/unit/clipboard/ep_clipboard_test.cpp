// The clipboard routes behind the router: their answers, and what an
// attacker on the loopback interface can and cannot get from the file route.
#include "clipboard/ep_clipboard.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "clipboard/clipboard_formats.h"
#include "clipboard/clipboard_store.h"
#include "clipboard/served_paths.h"
#include "clipboard_fakes.h"
#include "crypto/crypto_base64.h"
#include "http/event_loop.h"
#include "http/router.h"
#include "route_call.h"
#include "support/server_test_support.h"
#include "support/test_support.h"

namespace veltrix {
namespace {

namespace fs = std::filesystem;
namespace formats = clipboard_formats;
using nlohmann::json;

// The length goes along with the bytes, so text that holds a NUL is encoded whole. The "/a\0b" row
// further down depends on that.
std::string base64(const std::string& text) {
  return CryptoHelper::base64Encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Percent-encodes everything but unreserved characters.
std::string queryValue(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte is taken as unsigned because isalnum is undefined for negative values other than EOF,
  // and c >> 4 could give a negative index. Byte 0xFF has to come out as %FF.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half comes first: '+' is 0x2B, so it becomes %2B and is still a plus after query
      // decoding.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Requests pass through a real router, event loop and worker thread, while the clipboard and the
// HTTP client are fakes. The folder "files" holds what a user might copy, and "tmp" is where
// writes make their folders. The routes share one store and one set of served paths, so a read
// made earlier in a test decides what the file route answers later in it.
class EPClipboardTest : public ::testing::Test {
 protected:
  EPClipboardTest() : loop(2) {
    markMainThread();
    ClipboardStore::Options options;
    // The folder tmp is not created here, so a test can tell from its absence that a refused write
    // began nothing.
    options.tempFolder = [this]() -> std::optional<fs::path> { return dir.path() / "tmp"; };
    options.emit = [](const std::string&, const json&) {};
    store = std::make_shared<ClipboardStore>(clipboard, options);
    // The end point is a local that ends with this constructor, so the registered routes must go
    // on working without it. The client and the served paths are passed as pointers and live in
    // the fixture.
    EPClipboard endPoint({[this] { return store; }, &client, &served});
    endPoint.registerOn(router, nullptr);
    files = dir.path() / "files";
    fs::create_directories(files);
  }

  HttpResponse call(const std::string& method, const std::string& target,
                    std::optional<std::string> body = std::nullopt) {
    return test::callRoute(router, loop, blocking, method, target, std::move(body));
  }

  static json jsonOf(const HttpResponse& response) { return json::parse(response.body); }

  HttpResponse fileRoute(const std::string& path) {
    return call("GET", "/api/clipboard/file?path=" + queryValue(base64(path)));
  }

  // The clipboard holds these local files, as a file manager puts them.
  void copyInFileManager(const std::vector<fs::path>& paths) {
    std::vector<std::string> uris;
    for (const auto& path : paths) uris.push_back(*formats::fileUri(path));
    clipboard->setForeign({{std::string(formats::kGnomeCopiedFiles), formats::gnomeCopiedFiles(uris)}});
  }

  test::ScopedTempDir dir;
  fs::path files;
  std::shared_ptr<test::FakeClipboard> clipboard = std::make_shared<test::FakeClipboard>();
  std::shared_ptr<ClipboardStore> store;
  test::FakeHttpClient client;
  ServedPaths served;
  Router router;
  // The loop and this worker are declared last and so destroyed first, before the router, the
  // store and the other members that a running route may use.
  WorkerThreads blocking{"Blocking pool", 1};
  EventLoop loop;
};

TEST_F(EPClipboardTest, WriteRefusesBadBodiesBeforeTouchingAnything) {
  // "{}" is valid JSON but has no items, so it is refused like broken text. An empty list does
  // decode and gets the message for an empty payload instead.
  static constexpr struct {
    const char* body;
    int status;
    const char* error;
  } kCases[] = {
      {nullptr, 400, "Invalid JSON body"},
      {"", 400, "Invalid JSON body"},
      {"{}", 400, "Invalid JSON body"},
      {"{\"items\": [", 400, "Invalid JSON body"},
      {"{\"items\": []}", 400, "Empty clipboard payload"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body ? c.body : "(no body)");
    // A null body sends the request without one, which is a different case from the empty string
    // in the next row.
    auto response = call("POST", "/api/clipboard/write", c.body ? std::optional<std::string>(c.body) : std::nullopt);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(jsonOf(response), (json{{"error", c.error}}));
  }
  EXPECT_EQ(clipboard->writes, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "tmp"));
}

TEST_F(EPClipboardTest, WriteAnswersTheCountsOrTheWritersError) {
  client.serve("https://cloud/1", {200, "one"});
  auto ok = call("POST", "/api/clipboard/write",
                 R"({"items":[{"kind":"file","name":"a","size":3,"downloadUrl":"https://cloud/1"},
                              {"kind":"folder","name":"B","size":0}]})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(jsonOf(ok),
            (json{{"success", true}, {"count", 2}, {"files", 1}, {"failures", 0}, {"mode", "prefetch"}}));

  auto failed = call("POST", "/api/clipboard/write",
                     R"({"items":[{"kind":"file","name":"a","size":3,"downloadUrl":"https://cloud/none"}]})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(jsonOf(failed)["success"], false);
  EXPECT_NE(jsonOf(failed)["error"].get<std::string>().find("All downloads failed"), std::string::npos);
}

TEST_F(EPClipboardTest, ReadDescribesOurOwnContentWithoutServingItsFiles) {
  client.serve("https://cloud/1", {200, "one"});
  call("POST", "/api/clipboard/write",
       R"({"operation":"cut","internalJson":"{\"sel\":[1]}",
           "items":[{"kind":"file","name":"a","size":3,"downloadUrl":"https://cloud/1"}]})");
  auto read = call("GET", "/api/clipboard/read");
  EXPECT_EQ(jsonOf(read), (json{{"origin", "internal"}, {"operation", "cut"}, {"internalJson", "{\"sel\":[1]}"}}));
  auto written = formats::filePathsFromUriList(*clipboard->bytesOf("text/uri-list"));
  ASSERT_EQ(written.size(), 1u);
  // The file exists, but the read above answered "internal" and listed no files. Its path was
  // never reported, so the route answers as if it were missing.
  EXPECT_EQ(fileRoute(written[0]).status, 404);
}

TEST_F(EPClipboardTest, ReadWalksExternalFoldersAndServesOnlyTheirFiles) {
  fs::create_directories(files / "A" / "sub");
  fs::create_directories(files / "A" / ".git");
  test::writeFile(files / "A" / "sub" / "x.txt", "xx");
  test::writeFile(files / "A" / "b.txt", "bbb");
  test::writeFile(files / "A" / ".secret", "s");
  test::writeFile(files / "A" / ".git" / "config", "c");
  test::writeFile(files / "A" / "listed-hidden.txt", "h");
  // File managers hide the names listed in a .hidden file, one to a line, as if they began with a
  // dot.
  test::writeFile(files / "A" / ".hidden", "listed-hidden.txt\n");
  // This link leads back to its own ancestor, so a walk that entered it would go on through
  // A/sub/up/sub/up without end.
  fs::create_directory_symlink(files / "A", files / "A" / "sub" / "up");
  fs::create_symlink(files / "nowhere", files / "A" / "dangling");
  test::writeFile(files / "top.txt", "top");
  copyInFileManager({files / "A", files / "top.txt", files / "deleted"});

  auto read = call("GET", "/api/clipboard/read");
  ASSERT_EQ(read.status, 200);
  const json body = jsonOf(read);
  EXPECT_EQ(body["origin"], "external");
  std::vector<std::string> listed;
  for (const auto& entry : body["externalFiles"]) {
    // Each entry becomes one string, with "/" after a directory and "=" before a size: A/b.txt=3
    // is a file of three bytes, A/sub/ a directory without a size.
    listed.push_back(entry["relativePath"].get<std::string>() + (entry["isDirectory"] ? "/" : "") +
                     (entry.contains("size") ? "=" + std::to_string(entry["size"].get<long>()) : ""));
  }
  // A folder comes before its contents and siblings are sorted by name, while the top level keeps
  // the clipboard's order. The link "up" is listed but not entered; hidden names, the dangling
  // link and the deleted path are left out. The index 1 used below relies on this order.
  EXPECT_EQ(listed, (std::vector<std::string>{"A/", "A/b.txt=3", "A/sub/", "A/sub/up/", "A/sub/x.txt=2",
                                              "top.txt=3"}));
  EXPECT_EQ(body["externalFiles"][1]["localPath"], (files / "A" / "b.txt").string());
  EXPECT_EQ(body["externalFiles"][1]["name"], "b.txt");

  // Dots are resolved in the text of the path, before the file system sees it:
  // A/sub/up/../../b.txt becomes A/b.txt. Following the link would lead from A up two levels, to a
  // b.txt beside "files" that does not exist. A/sub/up/b.txt has no dots to remove and was not
  // listed, so it gets 404 although the link reaches a real file.
  static const struct {
    fs::path path;
    int status;
    const char* bytes;
  } kCases[] = {
      {files / "A" / "b.txt", 200, "bbb"},
      {files / "A" / "sub" / "x.txt", 200, "xx"},
      {files / "A" / "." / "sub" / "x.txt", 200, "xx"},
      {files / "top.txt", 200, "top"},
      {files / "A", 404, nullptr},
      {files / "A" / ".secret", 404, nullptr},
      {files / "A" / "sub" / "up" / "b.txt", 404, nullptr},
      // Checked as "A/b.txt" and read as exactly that, not through the link.
      {files / "A" / "sub" / "up" / ".." / ".." / "b.txt", 200, "bbb"},
      {files / "unreported.txt", 404, nullptr},
  };
  // Written after the read, so the file is there and its 404 can only come from not having been
  // reported.
  test::writeFile(files / "unreported.txt", "no");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto response = fileRoute(c.path);
    EXPECT_EQ(response.status, c.status);
    if (c.bytes) {
      EXPECT_EQ(test::responseBytes(response), c.bytes);
      EXPECT_EQ(response.header("Content-Type"), "application/octet-stream");
      EXPECT_EQ(response.header("Content-Disposition"),
                "attachment; filename=\"" + c.path.filename().string() + "\"");
    } else {
      // A folder, a hidden file and an unreported file all get the same body, so the answer does
      // not tell which of them exists.
      EXPECT_EQ(jsonOf(response), (json{{"error", "File not found"}}));
    }
  }
  fs::remove(files / "top.txt");
  // Having been reported is not enough: the file must still be there when it is asked for.
  EXPECT_EQ(fileRoute(files / "top.txt").status, 404);
}

TEST_F(EPClipboardTest, ReadWithoutLocalFilesAnswersNone) {
  copyInFileManager({files / "gone"});
  // The file manager format alone makes the origin external, even when none of its paths exist. A
  // URI list with only a remote address, as below, gives "none".
  EXPECT_EQ(jsonOf(call("GET", "/api/clipboard/read")), (json{{"origin", "external"}, {"externalFiles", json::array()}}));
  clipboard->setForeign({{"text/plain", "words"}, {"text/uri-list", "https://remote/x\r\n"}});
  EXPECT_EQ(jsonOf(call("GET", "/api/clipboard/read")), (json{{"origin", "none"}}));
}

TEST_F(EPClipboardTest, FileRouteRefusesMalformedPaths) {
  // A name whose path's base64 holds a "+", sent unencoded: the query
  // decoding reads that "+" as a space.
  std::string name = "~";
  while (base64((files / name).string()).find('+') == std::string::npos && name.size() < 8) name += '~';
  const std::string encoded = base64((files / name).string());
  // '~' is 0x7E, whose low six bits are 62, the value base64 writes as '+'. That shows when a '~'
  // is the third byte of a group, so depending on the length of the temporary path up to three of
  // them are needed. Without a '+' the last row would prove nothing.
  ASSERT_NE(encoded.find('+'), std::string::npos);
  test::writeFile(files / name, "tilde");
  copyInFileManager({files / name});
  // The read reports the path; without it the two rows that expect 200 would get 404.
  call("GET", "/api/clipboard/read");
  static const struct {
    std::string query;
    int status;
    // Null leaves the body unchecked: for a 200 it is the file itself and not JSON.
    const char* error;
  } kCases[] = {
      {"", 400, "Missing path parameter"},
      {"path=", 400, "Missing path parameter"},
      {"path=%%%", 400, nullptr},
      {"path=not*base64", 400, "Path must be base64-encoded UTF-8"},
      {"path=" + queryValue(base64("\xff\xfe")), 400, "Path must be base64-encoded UTF-8"},
      {"path=" + queryValue(base64(std::string("/a\0b", 4))), 400, "Path must be base64-encoded UTF-8"},
      {"path=" + queryValue(encoded.substr(0, encoded.size() - 1)), 400, "Path must be base64-encoded UTF-8"},
      {"path=" + queryValue(base64("/etc/passwd")), 404, "File not found"},
      {"path=" + queryValue(encoded), 200, nullptr},
      {"path=" + encoded, 200, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    auto response = call("GET", "/api/clipboard/file?" + c.query);
    EXPECT_EQ(response.status, c.status);
    if (c.error) {
      EXPECT_EQ(jsonOf(response), (json{{"error", c.error}}));
    }
  }
}

// Another process swaps a file that a read reported for a pipe or a folder:
// the route neither waits on the pipe nor lists the folder.
TEST_F(EPClipboardTest, FileRouteServesOnlyARegularFileAtAReportedPath) {
  test::writeFile(files / "pipe", "p");
  test::writeFile(files / "folder", "f");
  copyInFileManager({files / "pipe", files / "folder"});
  // Both names must be regular files during the read, so that their paths are reported before the
  // swap.
  ASSERT_EQ(call("GET", "/api/clipboard/read").status, 200);
  fs::remove(files / "pipe");
  // Opening a pipe for reading normally blocks until a writer appears, and none does here. A route
  // that simply opened it would hold the only worker thread.
  ASSERT_EQ(mkfifo((files / "pipe").c_str(), 0600), 0);
  fs::remove(files / "folder");
  fs::create_directory(files / "folder");
  test::writeFile(files / "folder" / "inside", "i");
  for (const char* name : {"pipe", "folder"}) {
    SCOPED_TRACE(name);
    auto response = call("GET", "/api/clipboard/file?path=" + queryValue(base64((files / name).string())));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(jsonOf(response), (json{{"error", "File not found"}}));
  }
}

TEST(EPClipboardPathTest, TurnsSpacesBackIntoPlusBeforeStrictDecoding) {
  // Decoding accepts just the standard alphabet with full padding: '-' in place of '+', missing
  // "=" signs and a trailing newline are each refused. L3RtcC9h needs no padding, since /tmp/a is
  // six bytes, two full groups.
  static const struct {
    std::string value;
    std::optional<std::string> path;
  } kCases[] = {
      {"L3RtcC9+fg==", "/tmp/~~"},
      {"L3RtcC9 fg==", "/tmp/~~"},  // its "+" read as a space by the query decoding
      {"L3RtcC9-fg==", std::nullopt},
      {"L3RtcC9+fg", std::nullopt},
      {"L3RtcC9+fg==\n", std::nullopt},
      {"L3RtcC9h", "/tmp/a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(EPClipboard::decodePathParameter(c.value), c.path);
  }
}

TEST(EPClipboardPathTest, QuotesTheFileNameInContentDisposition) {
  EXPECT_EQ(EPClipboard::contentDisposition("plain.txt"), "attachment; filename=\"plain.txt\"");
  // The quote and the backslash each gain a backslash, while CR, LF and DEL are dropped, because a
  // line break would end the header early. The escape \x7f stops at the dot; a hex digit there
  // would be read as part of it.
  EXPECT_EQ(EPClipboard::contentDisposition("a\"b\\c\r\nd\x7f.txt"), "attachment; filename=\"a\\\"b\\\\cd.txt\"");
  EXPECT_EQ(EPClipboard::contentDisposition("ü.txt"), "attachment; filename=\"ü.txt\"");
}

TEST_F(EPClipboardTest, ClearEmptiesOnlyOurOwnContent) {
  clipboard->setForeign({{"text/plain", "theirs"}});
  // Leaving foreign content alone still counts as success; "cleared" tells whether anything was
  // emptied.
  EXPECT_EQ(jsonOf(call("POST", "/api/clipboard/clear")), (json{{"success", true}, {"cleared", false}}));
  EXPECT_EQ(clipboard->bytesOf("text/plain"), "theirs");
  call("POST", "/api/clipboard/write", R"({"items":[{"kind":"folder","name":"A","size":0}]})");
  EXPECT_EQ(jsonOf(call("POST", "/api/clipboard/clear")), (json{{"success", true}, {"cleared", true}}));
  EXPECT_TRUE(clipboard->targets().empty());
  // Another instance's write carries the marker too, but is not ours to empty.
  clipboard->setForeign({{"com.veltrix.clipboard", InternalClipboardMarker{"", ClipboardOperation::copy, {}, "X"}.encode()}});
  EXPECT_EQ(jsonOf(call("POST", "/api/clipboard/clear")), (json{{"success", true}, {"cleared", false}}));
  EXPECT_FALSE(clipboard->targets().empty());
}

TEST_F(EPClipboardTest, ReportPasteIsNeverReported) {
  // The route accepts the call and answers success, but "reported" stays false.
  EXPECT_EQ(jsonOf(call("POST", "/api/clipboard/report-paste-completed", "{}")),
            (json{{"success", true}, {"reported", false}}));
}

}  // namespace
}  // namespace veltrix
