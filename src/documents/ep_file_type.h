#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "server/endpoint.h"

namespace veltrix {

class ConcurrencyLimit;
class FileTypeLookup;
class HttpRequest;
class HttpResponse;

// GET /api/filetype/:ext: what the desktop knows of a file-name extension:
// the type's icon, whether it can be opened, and the applications that open
// it (each "id" a desktop-file ID, the "handler" of the open endpoint). The
// reserved names "__folder__", "__folder_open__" and "__document__" answer a
// generic icon without a lookup.
//
// At most kQueriesAtOnce answers are computed at a time, process-wide; the
// others wait their turn, first come first served. Each computation runs on
// a thread of the endpoint's own, never on a server I/O thread, since its
// icons are rendered on the main thread.
class EPFileType : public IEndPoint {
 public:
  static constexpr int kQueriesAtOnce = 4;
  using IconProvider = std::function<std::optional<std::string>()>;

  // `lookup` must outlive the endpoint.
  explicit EPFileType(const FileTypeLookup& lookup) : lookup_(lookup) {}

  EndPointType type() const override { return EndPointType::get; }
  std::string endPoint() const override { return "/api/filetype/:ext"; }
  void registerOn(Router& routes, const std::shared_ptr<LocalServer>& server) override;

  // The answer for `ext`, as received (untrimmed), from `lookup`. Blocks;
  // any thread.
  static HttpResponse answer(const FileTypeLookup& lookup, const std::string& ext, const HttpRequest& request);

  // The limiter shared by every instance.
  static ConcurrencyLimit& queriesAtOnce();

 private:
  static std::map<std::string, IconProvider, std::less<>> reservedIcons(const FileTypeLookup& lookup);

  const FileTypeLookup& lookup_;
};

}  // namespace veltrix
