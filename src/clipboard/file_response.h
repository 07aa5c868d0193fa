#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "server/http_response.h"

namespace veltrix {

// A 200 response whose body is the regular file open at `fd` (`size` bytes
// when it was opened), or the reason it cannot be answered. Takes the
// descriptor. Blocks: call it on the blocking pool.
std::variant<HttpResponse, std::string> fileResponse(int fd, std::uint64_t size);

}  // namespace veltrix
