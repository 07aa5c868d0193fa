/*
 * Turns JSON text into a DOM value while bounding its size and nesting. parseBoundedJson() checks
 * the size first, then lets the SAX parser drive DepthBoundedSax, which forwards events to
 * nlohmann's DOM builder and counts open arrays and objects. An event that returns false ends the
 * parse, and the half-built value never reaches the result.
 */
#include "foundation/bounded_json.h"

namespace veltrix {
namespace {

using json = nlohmann::json;

// Builds the value through nlohmann's own DOM builder and stops the parse as
// soon as the nesting goes deeper than allowed, before it allocates more.
class DepthBoundedSax {
 public:
  DepthBoundedSax(json& result, int maxDepth) : dom_(result, /*allow_exceptions=*/false), maxDepth_(maxDepth) {}

  bool tooDeep() const { return tooDeep_; }
  bool failed() const { return dom_.is_errored(); }

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) { return dom_.number_float(value, text); }
  bool string(json::string_t& value) { return dom_.string(value); }
  bool binary(json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t elements) { return enter() && dom_.start_object(elements); }
  bool key(json::string_t& value) { return dom_.key(value); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t elements) { return enter() && dom_.start_array(elements); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return dom_.parse_error(position, token, error);
  }

 private:
  // Runs before the builder sees the new array or object. With maxDepth_ 2, "[[1]]" reaches depth
  // 2 and passes, while the third bracket of "[[[" makes depth_ 3, sets tooDeep_ and stops the
  // parse.
  bool enter() {
    if (++depth_ <= maxDepth_) return true;
    tooDeep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int maxDepth_;
  int depth_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

JsonParseResult parseBoundedJson(std::string_view text, const JsonLimits& limits) {
  JsonParseResult result;
  // A text of exactly maxBytes passes; one byte more is refused before any of it is parsed.
  if (text.size() > limits.maxBytes) {
    result.status = 413;
    result.error = "JSON body larger than " + std::to_string(limits.maxBytes) + " bytes";
    return result;
  }
  json value;
  DepthBoundedSax sax(value, limits.maxDepth);
  bool parsed = false;
  try {
    parsed = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    parsed = false;  // the builder reports through failed(); this is belt and braces
  }
  // A depth refusal never reaches the builder, so failed() alone would miss it; tooDeep() also
  // picks the message.
  if (!parsed || sax.failed() || sax.tooDeep()) {
    result.status = 400;
    result.error = sax.tooDeep() ? "JSON nested deeper than " + std::to_string(limits.maxDepth) + " levels"
                                 : std::string("Malformed JSON body");
    return result;
  }
  result.value = std::move(value);
  return result;
}

}  // namespace veltrix
