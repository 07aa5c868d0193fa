#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/concurrency_limit.h"
#include "http/worker_threads.h"
#include "server/endpoint.h"

namespace veltrix {

class FileTypeLookup;
class HttpRequest;
class HttpResponse;

// The turns and threads of the file-type answers: one for the process,
// shared by every EPFileType built on it (and so by every server built one
// after another). It must outlive them and every request waiting in it. Any
// thread.
class FileTypeQueries {
 public:
  static constexpr int kAtOnce = 4;

  FileTypeQueries();
  FileTypeQueries(const FileTypeQueries&) = delete;
  FileTypeQueries& operator=(const FileTypeQueries&) = delete;

  // Answers running and waiting; the waiters queue here.
  ConcurrencyLimit& limit() { return limit_; }
  // One thread per slot: a lookup waits for its icons on the main thread,
  // and must not hold up other blocking work meanwhile.
  WorkerThreads& threads() { return threads_; }

 private:
  ConcurrencyLimit limit_;
  WorkerThreads threads_;
};

// GET /api/filetype/:ext: what the desktop knows of a file-name extension:
// the type's icon, whether it can be opened, and the applications that open
// it (each "id" a desktop-file ID, the "handler" of the open endpoint). The
// reserved names "__folder__", "__folder_open__" and "__document__" answer a
// generic icon without a lookup.
//
// At most FileTypeQueries::kAtOnce answers are computed at a time among the
// endpoints that share one FileTypeQueries; the others wait their turn, first
// come first served. Each computation runs on a thread of the queries' own,
// never on a server I/O thread, since its icons are rendered on the main
// thread.
class EPFileType : public IEndPoint {
 public:
  using IconProvider = std::function<std::optional<std::string>()>;

  // `lookup` and `queries` must outlive the endpoint.
  EPFileType(const FileTypeLookup& lookup, FileTypeQueries& queries) : lookup_(lookup), queries_(queries) {}

  EndPointType type() const override { return EndPointType::get; }
  std::string endPoint() const override { return "/api/filetype/:ext"; }
  void registerOn(Router& routes, const std::shared_ptr<LocalServer>& server) override;

  // The answer for `ext`, as received (untrimmed), from `lookup`. Blocks;
  // any thread.
  static HttpResponse answer(const FileTypeLookup& lookup, const std::string& ext, const HttpRequest& request);

 private:
  static std::map<std::string, IconProvider, std::less<>> reservedIcons(const FileTypeLookup& lookup);

  const FileTypeLookup& lookup_;
  FileTypeQueries& queries_;
};

}  // namespace veltrix
