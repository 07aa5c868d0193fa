/*
 * Edits a response's header list and turns status and headers into the text sent ahead of the
 * body. The serializer writes the framing itself, so the length it announces comes from the body
 * held in the response.
 */
#include "server/http_response.h"

#include <algorithm>

#include "server/http_error.h"
#include "server/http_request.h"

namespace veltrix {
namespace {

bool isFramingHeader(std::string_view name) {
  return equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Transfer-Encoding") ||
         equalsIgnoringCase(name, "Connection");
}

bool isSafeText(std::string_view text) {
  // The length 3 is explicit because a view built from the bare literal would end at its NUL and
  // miss that character.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool hasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

void HttpResponse::setHeader(std::string name, std::string value) {
  // Removal comes first, while `name` still holds its text; the next line moves it away.
  removeHeader(name);
  headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::removeHeader(std::string_view name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const Header& h) { return equalsIgnoringCase(h.first, name); }),
                headers.end());
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // With repeated headers, the first one added wins.
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::string serializeResponseHead(const HttpResponse& response, bool close) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + httpStatusPhrase(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (name.empty() || isFramingHeader(name) || !isSafeText(name) || !isSafeText(value)) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // An empty body on other statuses, such as 200, still gets "Content-Length: 0", which tells the
  // client that nothing follows.
  if (!hasNoBody(response.status)) {
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace veltrix
