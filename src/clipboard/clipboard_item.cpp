/*
 * Converts clipboard items, the page's write payload and the marker record between JSON and plain
 * values. Text comes in through the two decode functions, which parse it under a depth limit and
 * pass the tree to the matching fromJson. Those share the helpers at the top and answer none as
 * soon as a part does not fit, so a caller never gets a half-filled value. Output runs the other
 * way: an item's toJson feeds the marker's toJson, which encode turns into text. No state is kept
 * between calls.
 */
#include "clipboard/clipboard_item.h"

#include <glib.h>

#include <cctype>
#include <cmath>
#include <limits>

#include "foundation/bounded_json.h"

namespace veltrix {
namespace {

using nlohmann::json;

constexpr int kMaxDepth = ClipboardWritePayload::kMaxDepth;

// A required member: present and not null.
const json* required(const json& object, const char* key) {
  // The answer points into `object`, so it is valid only while that tree lives unchanged.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// An optional member: absent and null both give no value; `ok` turns false
// when a value of another type is present.
std::optional<std::string> optionalText(const json& object, const char* key, bool& ok) {
  // `ok` is only ever cleared, never set, so one flag can pass through several calls and be tested
  // once at the end.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Takes a number with an exact int64 value, however the JSON wrote it: 5 and 5.0 both give 5,
// while 5.5 and 9223372036854775808 give none.
std::optional<std::int64_t> integral(const json& value) {
  if (value.is_number_integer()) {
    // The unsigned case counts as an integer too. It needs its own range check, since a value
    // above the int64 maximum would not survive the cast.
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // -2^63 is exact in a double; 2^63 is not representable as int64.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    // The range test has to come first: casting a double that does not fit the integer type is
    // undefined behaviour.
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<ClipboardOperation> operationFrom(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text == "copy") return ClipboardOperation::copy;
  if (text == "cut") return ClipboardOperation::cut;
  return std::nullopt;
}

// One bad element fails the whole list, while an empty array gives an empty list, not none.
std::optional<std::vector<ClipboardItem>> itemsFrom(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<ClipboardItem> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    auto item = ClipboardItem::fromJson(element);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

// Parses JSON text, refusing nesting deeper than kMaxDepth.
std::optional<json> parseBounded(std::string_view text) {
  return parseBoundedJson(text, JsonLimits::depthOnly(kMaxDepth)).value;
}

}  // namespace

std::string_view operationText(ClipboardOperation operation) {
  // These texts must stay the ones operationFrom() accepts, because an encoded marker is read back
  // through it.
  return operation == ClipboardOperation::cut ? "cut" : "copy";
}

std::string_view kindText(ClipboardItem::Kind kind) { return kind == ClipboardItem::Kind::folder ? "folder" : "file"; }

// An absent field is left out instead of written as null. fromJson() reads both as absent, so the
// round trip gives an equal item.
json ClipboardItem::toJson() const {
  json out = json::object();
  out["kind"] = kindText(kind);
  out["name"] = name;
  out["size"] = size;
  if (downloadUrl) out["downloadUrl"] = *downloadUrl;
  if (address) out["address"] = *address;
  if (modified) out["modified"] = *modified;
  return out;
}

std::optional<ClipboardItem> ClipboardItem::fromJson(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const json* kind = required(value, "kind");
  const json* name = required(value, "name");
  const json* size = required(value, "size");
  // The text types are checked here because get_ref() below throws on any other type; integral()
  // checks the type of the size itself.
  if (!kind || !name || !size || !kind->is_string() || !name->is_string()) return std::nullopt;
  ClipboardItem item;
  const auto& kindName = kind->get_ref<const std::string&>();
  if (kindName == "file") {
    item.kind = Kind::file;
  } else if (kindName == "folder") {
    item.kind = Kind::folder;
  } else {
    return std::nullopt;
  }
  item.name = name->get<std::string>();
  // Zero and negative sizes pass; the writer hands a size to the download only when it is above
  // zero.
  auto bytes = integral(*size);
  if (!bytes) return std::nullopt;
  item.size = *bytes;
  bool ok = true;
  item.downloadUrl = optionalText(value, "downloadUrl", ok);
  item.address = optionalText(value, "address", ok);
  item.modified = optionalText(value, "modified", ok);
  if (!ok) return std::nullopt;
  return item;
}

std::optional<ClipboardWritePayload> ClipboardWritePayload::fromJson(const json& value) {
  if (!value.is_object()) return std::nullopt;
  ClipboardWritePayload payload;
  const json* items = required(value, "items");
  if (!items) return std::nullopt;
  auto decodedItems = itemsFrom(*items);
  if (!decodedItems) return std::nullopt;
  payload.items = std::move(*decodedItems);
  // An absent operation stays empty, and the writer then takes it as a copy. A present one must be
  // known: "paste" fails the payload.
  if (auto it = value.find("operation"); it != value.end() && !it->is_null()) {
    payload.operation = operationFrom(*it);
    if (!payload.operation) return std::nullopt;
  }
  bool ok = true;
  payload.sourceLocationUrl = optionalText(value, "sourceLocationUrl", ok);
  payload.internalJson = optionalText(value, "internalJson", ok);
  if (!ok) return std::nullopt;
  if (auto it = value.find("tokensByAddress"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [address, token] : it->items()) {
      if (!token.is_string()) return std::nullopt;
      payload.tokensByAddress.emplace(address, token.get<std::string>());
    }
  }
  return payload;
}

// `problem` is written only on failure and may be null; after a success it still holds whatever
// the caller had in it.
std::optional<ClipboardWritePayload> ClipboardWritePayload::decode(std::string_view text, std::string* problem) {
  auto parsed = parseBounded(text);
  if (!parsed) {
    if (problem) *problem = "the body is not JSON, or nests too deep";
    return std::nullopt;
  }
  auto payload = fromJson(*parsed);
  if (!payload && problem) *problem = "the JSON is not a clipboard write payload";
  return payload;
}

// internalJson goes in as a string, not as a subtree: {"a":1} is stored as "{\"a\":1}". Its own
// nesting therefore does not count towards the depth limit when the marker is decoded.
json InternalClipboardMarker::toJson() const {
  json list = json::array();
  for (const auto& item : items) list.push_back(item.toJson());
  return json{{"internalJson", internalJson}, {"operation", operationText(operation)}, {"items", std::move(list)},
              {"writeId", writeId}};
}

std::string InternalClipboardMarker::encode() const {
  // Replace, not throw, on text that is not UTF-8: the page's texts reach
  // here unchecked.
  return toJson().dump(-1, ' ', false, json::error_handler_t::replace);
}

// Unlike in the payload, the operation is required. An empty internalJson passes, which matters
// because the writer stores one when the payload had none.
std::optional<InternalClipboardMarker> InternalClipboardMarker::fromJson(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const json* internal = required(value, "internalJson");
  const json* operation = required(value, "operation");
  const json* items = required(value, "items");
  const json* writeId = required(value, "writeId");
  if (!internal || !operation || !items || !writeId || !internal->is_string() || !writeId->is_string()) {
    return std::nullopt;
  }
  InternalClipboardMarker marker;
  auto op = operationFrom(*operation);
  auto list = itemsFrom(*items);
  if (!op || !list) return std::nullopt;
  marker.internalJson = internal->get<std::string>();
  marker.operation = *op;
  marker.items = std::move(*list);
  marker.writeId = writeId->get<std::string>();
  return marker;
}

// The reader uses success here as the test of whether clipboard bytes are ours, so looser decoding
// would let foreign content pass as a marker.
std::optional<InternalClipboardMarker> InternalClipboardMarker::decode(std::string_view text) {
  auto parsed = parseBounded(text);
  if (!parsed) return std::nullopt;
  return fromJson(*parsed);
}

std::string newUpperCaseUuid() {
  // GLib allocates this string for the caller, so it is copied and then released with g_free().
  gchar* uuid = g_uuid_string_random();
  std::string text(uuid);
  g_free(uuid);
  // The cast to unsigned char is needed because toupper() is undefined for negative values other
  // than EOF.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace veltrix
