#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/bounded_json.h"
#include "http/http_request.h"

namespace veltrix {

// The body of `request` as JSON, read first when the connection still holds
// it (up to limits.maxBytes). A route whose handler calls it declares
// RouteOptions{limits.maxBytes}, or the router reads the body up to the
// server's ceiling before the handler runs. Throws HttpError: 413 for a body over
// limits.maxBytes, 400 for an absent, malformed or too deeply nested body;
// the error conversion answers them with a JSON error. Bodies above a few
// hundred KiB are parsed on the blocking pool, so an I/O thread never spends
// long on one. Runs on the request's strand.
boost::asio::awaitable<nlohmann::json> readJsonBody(HttpRequest& request, JsonLimits limits = {});

}  // namespace veltrix
