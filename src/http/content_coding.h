#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrix {

enum class ContentCoding { gzip, deflate };

// "gzip" or "deflate".
std::string_view contentCodingName(ContentCoding coding);

// The coding to answer with for an "Accept-Encoding" value: the acceptable
// one (q above 0) of gzip and deflate with the highest q, gzip on a tie, a
// "*" standing for both; none when neither is acceptable.
std::optional<ContentCoding> negotiateContentCoding(std::string_view acceptEncoding);

// Compresses `data` with zlib: a gzip member, or a zlib stream for deflate
// (RFC 9110 8.4.1.2). Throws std::runtime_error when zlib fails.
std::string compressContent(std::string_view data, ContentCoding coding);

// Applies response compression to a response when the request accepts a
// coding: compresses the body, sets "Content-Encoding" and adds
// "Vary: Accept-Encoding". Bodies below `minimumSize`, bodies that already
// have a coding, and answers without a body are left alone.
class HttpRequest;
class HttpResponse;
void compressResponse(const HttpRequest& request, HttpResponse& response, std::size_t minimumSize = 1024);

}  // namespace veltrix
