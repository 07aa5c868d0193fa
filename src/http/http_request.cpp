/*
 * Cuts a request target at its first "?" and answers lookups on the two halves. The path is split
 * and decoded once, during construction, so the later prefix and equality tests only compare
 * stored components. The query stays raw and is scanned and decoded anew on each lookup. A bad
 * path does not throw: it leaves a fault that the caller has to check.
 */
#include "http/http_request.h"

#include "foundation/text.h"

namespace veltrix {
namespace {

bool isDotSegment(std::string_view s) { return s == "." || s == ".."; }

// The parser refuses these raw in a request target; decoded they are refused alike.
bool hasControlCharacter(std::string_view s) {
  for (const unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> decodeQueryComponent(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  // "+" is replaced before the escapes are decoded, so "%2B" still yields a real plus sign:
  // "a+b%2Bc" becomes "a b+c".
  auto decoded = percentDecode(spaced);
  if (!decoded || !text::isValidUtf8(*decoded)) return std::nullopt;
  return decoded;
}

RequestPath::RequestPath(std::string raw) : raw_(std::move(raw)) {
  if (raw_.empty() || raw_.front() != '/') {
    fault_ = "Request target is not an absolute path";
    return;
  }
  std::size_t start = 1;
  // For "/a/" the component at 1 is stored, then start is 3, equal to the size; that empty tail is
  // skipped and start becomes 4, which ends the loop.
  while (start <= raw_.size()) {
    std::size_t end = raw_.find('/', start);
    if (end == std::string::npos) end = raw_.size();
    if (end > start) {
      PathSegment segment;
      segment.raw = raw_.substr(start, end - start);
      segment.offset = start;
      auto decoded = percentDecode(segment.raw);
      if (!decoded) {
        // The loop goes on after a fault, so a later one replaces this text, and the component is
        // stored with an empty decoded form.
        fault_ = "Malformed percent-escape in path";
      } else {
        segment.decoded = std::move(*decoded);
        // Checking the decoded form too catches "%2e%2e", which only becomes ".." after decoding.
        if (isDotSegment(segment.raw) || isDotSegment(segment.decoded)) {
          fault_ = "Dot segment in path";
        } else if (hasControlCharacter(segment.decoded)) {
          fault_ = "Control character in path";
        }
      }
      segments_.push_back(std::move(segment));
    }
    start = end + 1;
  }
}

bool RequestPath::startsWith(std::initializer_list<std::string_view> prefix) const {
  // Keeps the index below from running past the last segment.
  if (prefix.size() > segments_.size()) return false;
  std::size_t i = 0;
  for (std::string_view component : prefix) {
    if (segments_[i++].decoded != component) return false;
  }
  return true;
}

bool RequestPath::equals(std::initializer_list<std::string_view> components) const {
  return components.size() == segments_.size() && startsWith(components);
}

HttpRequest::HttpRequest(std::string method, std::string target)
    : method_(std::move(method)), target_(std::move(target)) {
  const std::size_t mark = target_.find('?');
  if (mark == std::string::npos) {
    path_ = RequestPath(target_);
  } else {
    path_ = RequestPath(target_.substr(0, mark));
    query_ = target_.substr(mark + 1);
  }
}

std::optional<std::string> HttpRequest::query(std::string_view name) const {
  std::string_view rest = query_;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    auto itemName = decodeQueryComponent(item.substr(0, eq));
    // An undecodable name is passed over, but an undecodable value ends the search with none, even
    // if the same name follows again.
    if (!itemName || *itemName != name) continue;
    if (eq == std::string_view::npos) return std::string();
    return decodeQueryComponent(item.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpRequest::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (text::equalsIgnoringCase(key, name)) values.push_back(value);
  }
  return values;
}

std::optional<std::string> HttpRequest::peerAddress() const {
  if (!peer) return std::nullopt;
  return peer->address().to_string();
}

std::optional<std::string> HttpRequest::parameter(std::string_view name) const {
  auto it = parameters_.find(name);
  if (it == parameters_.end()) return std::nullopt;
  return it->second;
}

}  // namespace veltrix
