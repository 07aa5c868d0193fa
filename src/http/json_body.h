#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "foundation/bounded_json.h"
#include "http/http_request.h"

namespace veltrix {

// The one reader of JSON request bodies; every route that takes a JSON body
// reads it here and words its own answer to a bad one.
//
// A route whose handler reads its body declares RouteOptions{maxBytes} with
// the same bound, or the router reads the body up to the server's ceiling
// before the handler runs. Bodies above a few hundred KiB are parsed on the
// server's blocking threads (HttpRequest::blocking), so an I/O thread never
// spends long on one. Both readers run on the request's strand.

// How a route takes its body.
struct JsonBodyOptions {
  JsonLimits limits;
  // A bare scalar at the top level is refused like a malformed body.
  bool containerOnly = false;
};

// What the body held.
struct JsonBodyResult {
  // Set when the body parsed; none for a failure and for no (or an empty) body.
  std::optional<nlohmann::json> value;
  int status = 0;     // 0: parsed or absent; 413 over limits.maxBytes; 400 otherwise
  std::string error;  // what went wrong, for the log

  bool failed() const { return status != 0; }
  bool absent() const { return status == 0 && !value; }
};

// The body of `request` as JSON, read first when the connection still holds
// it (up to options.limits.maxBytes). No body or an empty one is absent, not
// a failure. Throws only what reading the body throws.
boost::asio::awaitable<JsonBodyResult> takeJsonBody(HttpRequest& request, JsonBodyOptions options = {});

// As takeJsonBody, for routes that let the error conversion answer: throws
// HttpError, 413 for a body over limits.maxBytes, 400 for an absent,
// malformed or too deeply nested body (the conversion answers with a JSON
// error).
boost::asio::awaitable<nlohmann::json> readJsonBody(HttpRequest& request, JsonLimits limits = {});

// A text field of a JSON object: only a JSON string counts.
std::optional<std::string> jsonText(const nlohmann::json& object, const char* key);
// A boolean field of a JSON object: a JSON boolean, or the number 0 (false)
// or 1 (true).
std::optional<bool> jsonBoolean(const nlohmann::json& object, const char* key);

}  // namespace veltrix
