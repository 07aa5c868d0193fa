/*
 * Answers a file-type request with JSON. registerOn() turns away a blank extension, waits for a
 * turn in the shared limit and only then puts answer() on the shared pool, which has as many
 * threads as there are turns. answer() tries the reserved names first and otherwise turns the
 * lookup's result into the reply.
 */
#include "documents/ep_file_type.h"

#include <glib.h>

#include "foundation/file_type_info.h"
#include "foundation/log.h"
#include "http/blocking_work.h"
#include "http/json_responder.h"
#include "http/router.h"

namespace veltrix {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Blank: nothing left once tabs and Unicode space separators are trimmed.
bool isBlank(const std::string& text) {
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    // GLib returns -1 for invalid and -2 for incomplete UTF-8; either counts as text, not as
    // blank. An empty string never enters the loop and is blank, as is a tab followed by a space,
    // while a newline is a control character and is not.
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return false;
    if (c != '\t' && g_unichar_type(c) != G_UNICODE_SPACE_SEPARATOR) return false;
    p = g_utf8_next_char(p);
  }
  return true;
}

json orNull(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

HttpResponse jsonAnswer(const json& body) {
  HttpResponse response(200);
  response.setHeader("Content-Type", "application/json");
  // With the strict handler, dump() throws on invalid UTF-8 instead of replacing it.
  response.body = body.dump(-1, ' ', false, json::error_handler_t::strict);
  return response;
}

}  // namespace

FileTypeQueries::FileTypeQueries()
    : limit_(kAtOnce), threads_("File type lookups", kAtOnce, WorkerThreads::Priority::normal, "file-type") {}

// The providers keep a pointer to the lookup, so the map must not outlive it. Building the map
// fetches no icon; only the provider that is called does.
std::map<std::string, EPFileType::IconProvider, std::less<>> EPFileType::reservedIcons(const FileTypeLookup& from) {
  const FileTypeLookup* lookup = &from;
  const IconProvider folder = [lookup] { return lookup->folderIconBase64Png(); };
  return {
      {"__folder__", folder},
      {"__folder_open__", folder},
      {"__document__", [lookup] { return lookup->genericDocumentIconBase64Png(); }},
  };
}

HttpResponse EPFileType::answer(const FileTypeLookup& lookup, const std::string& ext, const HttpRequest& request) {
  const auto reserved = reservedIcons(lookup);
  // The match is exact, so "__Folder__" goes to the ordinary lookup.
  if (const auto it = reserved.find(ext); it != reserved.end()) {
    const auto icon = it->second();
    // A reserved name exists only for its icon, so a missing one is an error here; an ordinary
    // extension without an icon still gets a 200 with a null "iconPng".
    if (!icon) {
      Log().warning("EPFileType: no icon for '" + ext + "'");
      return respond({{"error", "Icon lookup failed"}}, 500, request);
    }
    return jsonAnswer({{"extension", ext}, {"canOpen", false}, {"iconPng", *icon}, {"handlers", json::array()},
                       {"reserved", true}});
  }
  const FileTypeInfo info = lookup.query(ext);
  json handlers = json::array();
  for (const VerbHandler& handler : info.openHandlers) {
    handlers.push_back({{"id", handler.name},
                        {"name", handler.uiName},
                        {"iconPng", orNull(handler.iconBase64Png)},
                        {"isDefault", handler.isDefault}});
  }
  // Worked out before the list is moved into the answer below, which leaves it unspecified.
  const bool canOpen = !handlers.empty() && info.isRegistered;
  return jsonAnswer({{"extension", info.extensionName},
                     {"canOpen", canOpen},
                     {"iconPng", orNull(info.iconBase64Png)},
                     {"handlers", std::move(handlers)}});
}

void EPFileType::registerOn(Router& routes, const std::shared_ptr<LocalServer>&) {
  const FileTypeLookup* lookup = &lookup_;
  FileTypeQueries* queries = &queries_;
  routes.get("/api/filetype/:ext", [lookup, queries](HttpRequest& request) -> asio::awaitable<HttpResponse> {
    const auto ext = request.parameter("ext");
    if (!ext || isBlank(*ext)) co_return respond({{"error", "ext is required"}}, 400, request);
    // The extension is copied into each closure, but the request is held by reference, so it must
    // stay alive until the last co_await of this handler returns.
    auto compute = [lookup, queries, ext = *ext, &request]() -> asio::awaitable<HttpResponse> {
      auto work = [lookup, ext, &request] { return answer(*lookup, ext, request); };
      co_return co_await runBlockingOn(queries->threads().executor(), std::move(work));
    };
    co_return co_await queries->limit().run(std::move(compute));
  });
}

}  // namespace veltrix
