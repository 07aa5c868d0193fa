#pragma once

#include <nlohmann/json.hpp>

#include "http/http_request.h"
#include "http/http_response.h"

namespace veltrix {

// The one JSON answer of every handler: status `status`, the single header
// "Content-Type: application/json" and `json` as compact JSON text.
//
// `json` must be an object whose numbers are all finite and whose keys and
// texts are all UTF-8; anything else throws HttpError(500) without a reason,
// which the error conversion answers with 500, so a broken value never
// reaches the wire. `request` is the request being answered (not otherwise
// used). Holds no state; may run on any thread.
HttpResponse respond(const nlohmann::json& json, int status, const HttpRequest& request);

}  // namespace veltrix
