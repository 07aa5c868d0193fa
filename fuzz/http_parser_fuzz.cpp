// The request parser fed arbitrary bytes in arbitrary pieces, with the body
// held and released the ways a connection does. Checks that no header, target
// or method the parser accepts can carry a line break, and that bodies stay
// within their limit.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "http/http_parser.h"

namespace {

using veltrix::fuzz::check;

bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

void inspect(veltrix::HttpRequest& request) {
  check(!hasLineBreak(request.method()));
  check(!hasLineBreak(request.target()));
  for (const auto& [name, value] : request.headers) {
    check(!hasLineBreak(name));
    check(!hasLineBreak(value));
  }
  (void)request.path().fault();
  (void)request.query("token");
  (void)request.header("Host");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  veltrix::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.takeByte();
  std::vector<std::size_t> cuts;
  for (int i = 0; i < (mode >> 5); ++i) cuts.push_back(input.takeByte());
  const std::string_view text = input.rest();

  veltrix::HttpParser::Limits limits;
  limits.maxHeadBytes = 2048;
  limits.maxHeaderCount = 16;
  limits.maxBodyBytes = 1024;
  limits.holdBody = (mode & 1) != 0;
  const std::size_t bodyLimit = (mode & 4) ? 8 : 1024;
  veltrix::HttpParser parser(limits);

  // Cut positions spread over the input: each byte picks a point in the
  // stretch after the previous cut.
  std::vector<std::size_t> points;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    at += (text.size() - at) * cut / 256;
    points.push_back(at);
  }
  points.push_back(text.size());

  std::string pending;
  std::size_t from = 0;
  int messages = 0;
  for (std::size_t point : points) {
    pending.append(text.substr(from, point - from));
    from = point;
    for (int guard = 0; guard < 64; ++guard) {
      const std::size_t before = pending.size();
      const std::size_t consumed = parser.feed(pending);
      check(consumed <= pending.size());
      pending.erase(0, consumed);
      if (parser.error()) return 0;
      if (parser.bodyHeld()) {
        check(parser.headComplete());
        inspect(parser.request());
        if (mode & 2) {
          parser.beginBody(bodyLimit);
        } else {
          parser.skipBody(bodyLimit);
        }
        continue;
      }
      if (parser.messageComplete()) {
        auto& request = parser.request();
        inspect(request);
        if (request.body) check(request.body->size() <= limits.maxBodyBytes);
        if (parser.upgrade() || ++messages > 16) return 0;
        parser.next();
        continue;
      }
      if (pending.size() == before) break;
    }
  }
  return 0;
}
