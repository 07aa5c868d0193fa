/*
 * Serves the clipboard over HTTP: routes write to it, read it, clear it, stream a file from it and
 * accept paste reports. The handlers are coroutines that move work where it belongs, clipboard
 * access to the main thread and file work to blocking threads, then answer with JSON or a file
 * stream. A read records the external files it reported in the shared servedPaths, and the file
 * route opens only paths found there, so a client must read before it can download.
 */
#include "clipboard/ep_clipboard.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

#include "clipboard/clipboard_formats.h"
#include "clipboard/clipboard_reader.h"
#include "clipboard/clipboard_store.h"
#include "clipboard/clipboard_writer.h"
#include "clipboard/served_paths.h"
#include "crypto/crypto_base64.h"
#include "foundation/log.h"
#include "http/blocking_work.h"
#include "http/completion_awaitable.h"
#include "http/http_response.h"
#include "http/json_body.h"
#include "http/json_responder.h"
#include "http/main_thread_awaitable.h"
#include "http/router.h"

namespace veltrix {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// What the file route found at a path, worked out on the blocking threads.
struct FileAnswer {
  std::optional<HttpResponse> response;  // set on success
  // With no response set, handleFile builds the JSON answer from status and body.
  int status = 0;
  json body;
};

asio::awaitable<HttpResponse> handleWrite(HttpRequest& request, EPClipboard::Services services) {
  JsonBodyResult body = co_await takeJsonBody(request, {JsonLimits::depthOnly(ClipboardWritePayload::kMaxDepth)});
  if (body.absent()) co_return respond({{"error", "Invalid JSON body"}}, 400, request);
  // Holds the parse failure first and is overwritten once there is a JSON value, so the log names
  // the stage that failed: a truncated body keeps this text, while valid JSON that fromJson()
  // rejects logs the second one. The client gets the same 400 for both.
  std::string problem = "the body is not JSON, or nests too deep";
  std::optional<ClipboardWritePayload> payload;
  if (body.value) {
    payload = ClipboardWritePayload::fromJson(*body.value);
    problem = "the JSON is not a clipboard write payload";
  }
  if (!payload) {
    Log().warning("EPClipboard.write: bad JSON: " + problem);
    co_return respond({{"error", "Invalid JSON body"}}, 400, request);
  }
  // The writer refuses an empty payload too, but its errors come out below as 500; checking here
  // makes it a 400.
  if (payload->items.empty()) co_return respond({{"error", "Empty clipboard payload"}}, 400, request);
  auto store = services.store ? services.store() : nullptr;
  if (!store || services.client == nullptr) {
    Log().error("EPClipboard.write failed: the clipboard is not available");
    co_return respond({{"success", false}, {"error", "The clipboard is not available"}}, 500, request);
  }
  // Started here: the writer does its file work on the blocking threads and
  // visits the main thread only for the clipboard itself.
  auto start = [&payload, store, client = services.client](std::function<void(WriteOutcome)> done) {
    // The reference stays valid because payload lives in the coroutine frame, suspended at the
    // co_await below until done is called. The payload is moved out here, so nothing after this
    // may read it.
    ClipboardWriter::write(std::move(*payload), store, *client, std::move(done));
  };
  WriteOutcome outcome = co_await awaitCompletion<WriteOutcome>(std::move(start));
  // Whatever code the writer's error carries, the status is 500: a write beyond the limits (413)
  // differs only in its description.
  if (auto* error = std::get_if<ClipboardError>(&outcome)) {
    Log().error("EPClipboard.write failed: " + error->description());
    co_return respond({{"success", false}, {"error", error->description()}}, 500, request);
  }
  // A partial write is still a success: three files of which one did not arrive give count 3,
  // files 3, failures 1.
  const auto& result = std::get<WriteResult>(outcome);
  co_return respond({{"success", true},
                     {"count", result.count},
                     {"files", result.files},
                     {"failures", result.failures},
                     {"mode", result.mode}},
                    200, request);
}

asio::awaitable<HttpResponse> handleRead(HttpRequest& request, EPClipboard::Services services) {
  auto store = services.store ? services.store() : nullptr;
  // Without a store the read still succeeds, as an empty clipboard would, and servedPaths is left
  // untouched.
  if (!store) co_return respond({{"origin", "none"}}, 200, request);
  auto start = [store](std::function<void(ClipboardContent)> done) {
    // The aliasing constructor yields a pointer to the clipboard that shares ownership of the
    // store, so the store lives as long as the reader holds it.
    ClipboardReader::readContent(std::shared_ptr<Clipboard>(store, &store->clipboard()), true, std::move(done));
  };
  ClipboardContent content = co_await awaitCompletionOnMain<ClipboardContent>(std::move(start));
  auto walk = [content = std::move(content)] { return ClipboardReader::snapshot(content); };
  json snapshot = co_await runBlocking(request, std::move(walk));
  // Recorded before the answer goes out, so a client can request a file as soon as it learns the
  // path. A snapshot without externalFiles records an empty array.
  if (services.servedPaths != nullptr) {
    auto files = snapshot.find("externalFiles");
    services.servedPaths->remember(files != snapshot.end() ? *files : json::array());
  }
  co_return respond(snapshot, 200, request);
}

// Clears only content that carries our marker; the && keeps clear() from touching what another
// application copied. A missing store, a missing marker or a failed clear() all answer success
// true with cleared false.
asio::awaitable<HttpResponse> handleClear(HttpRequest& request, EPClipboard::Services services) {
  auto store = services.store ? services.store() : nullptr;
  bool cleared = false;
  if (store) {
    auto start = [store](std::function<void(bool)> done) {
      std::shared_ptr<Clipboard> clipboard(store, &store->clipboard());
      ClipboardReader::readContent(clipboard, false, [clipboard, done = std::move(done)](ClipboardContent content) {
        done(content.marker.has_value() && clipboard->clear());
      });
    };
    cleared = co_await awaitCompletionOnMain<bool>(std::move(start));
  }
  co_return respond({{"success", true}, {"cleared", cleared}}, 200, request);
}

FileAnswer readServedFile(const std::string& path) {
  FileAnswer answer;
  // O_NONBLOCK: a FIFO in the way must not hold the request.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
      answer.status = 404;
      answer.body = {{"error", "File not found"}};
      return answer;
    }
    const std::string description = std::strerror(error);
    Log().error("EPClipboard.file failed for " + path + ": " + description);
    answer.status = 500;
    answer.body = {{"error", description}};
    return answer;
  }
  struct stat info {};
  // Checks the open descriptor, not the path, so the file tested is the file sent. Directories and
  // FIFOs open successfully above and end here as 404.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    answer.status = 404;
    answer.body = {{"error", "File not found"}};
    return answer;
  }
  // Streamed by the server in pieces with pread, never mapped: a large file
  // costs no memory, and one that shrinks meanwhile ends the connection
  // instead of faulting.
  try {
    // adopt() takes over the descriptor, so no path from here on may close it.
    answer.response = HttpResponse::fromFile(FileBody::adopt(fd, 0, static_cast<std::uint64_t>(info.st_size)),
                                             "application/octet-stream");
  } catch (const std::exception& error) {  // adopt() closed the descriptor
    const std::string description = error.what();
    Log().error("EPClipboard.file failed for " + path + ": " + description);
    answer.status = 500;
    answer.body = {{"error", description}};
    return answer;
  }
  answer.response->setHeader("Content-Disposition",
                             EPClipboard::contentDisposition(std::filesystem::path(path).filename().string()));
  return answer;
}

asio::awaitable<HttpResponse> handleFile(HttpRequest& request, EPClipboard::Services services) {
  auto value = request.query("path");
  if (!value || value->empty()) co_return respond({{"error", "Missing path parameter"}}, 400, request);
  auto path = EPClipboard::decodePathParameter(std::move(*value));
  if (!path) co_return respond({{"error", "Path must be base64-encoded UTF-8"}}, 400, request);
  // An unreported path gets the same 404 as a missing file, so the answer does not reveal whether
  // it exists. Without servedPaths every path is refused.
  if (services.servedPaths == nullptr || !services.servedPaths->wasServed(*path)) {
    Log().warning("EPClipboardFile: refused a path no clipboard read reported: " + *path);
    co_return respond({{"error", "File not found"}}, 404, request);
  }
  // Exactly the path that was checked: read as received, "link/../name"
  // would pass through a symbolic link to a file no read reported.
  auto read = [checked = ServedPaths::standardize(*path)] { return readServedFile(checked); };
  FileAnswer answer = co_await runBlocking(request, std::move(read));
  if (answer.response) co_return std::move(*answer.response);
  co_return respond(answer.body, answer.status, request);
}

// Only logs and acknowledges; the request body is not read.
asio::awaitable<HttpResponse> handleReportPaste(HttpRequest& request) {
  Log().info("EPClipboard.reportPaste: not reported, macOS can't signal a paste to the source app");
  co_return respond({{"success", true}, {"reported", false}}, 200, request);
}

}  // namespace

// Each lambda holds its own copy of the services, so the routes do not refer back to this object.
// The client and servedPaths pointers inside must outlive the routes.
void EPClipboard::registerOn(Router& routes, const std::shared_ptr<LocalServer>&) {
  auto services = services_;
  routes.post("/api/clipboard/write",
              [services](HttpRequest& request) { return handleWrite(request, services); });
  routes.get("/api/clipboard/read", [services](HttpRequest& request) { return handleRead(request, services); });
  routes.post("/api/clipboard/clear",
              [services](HttpRequest& request) { return handleClear(request, services); });
  routes.get("/api/clipboard/file", [services](HttpRequest& request) { return handleFile(request, services); });
  routes.post("/api/clipboard/report-paste-completed",
              [](HttpRequest& request) { return handleReportPaste(request); });
}

// Turns the query value back into a path, or nullopt if it is not strict base64 of UTF-8. For
// example, "L3RtcC9+YQ==" may arrive as "L3RtcC9 YQ=="; restoring the "+" gives "/tmp/~a".
std::optional<std::string> EPClipboard::decodePathParameter(std::string value) {
  // A space is never base64, so each one can only be a "+" that the query
  // decoding read as a space.
  std::replace(value.begin(), value.end(), ' ', '+');
  auto bytes = CryptoHelper::base64DecodeStrict(value);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  // Given an explicit length, the check also fails on an embedded NUL, which would otherwise cut
  // the path short at open().
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  return text;
}

// Drops control bytes, so a line break in a file name cannot start a new header, and escapes
// quotes and backslashes: a"b.txt becomes a\"b.txt inside the quotes.
std::string EPClipboard::contentDisposition(const std::string& fileName) {
  std::string quoted;
  for (char c : fileName) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and be dropped as control
    // bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "attachment; filename=\"" + quoted + "\"";
}

}  // namespace veltrix
