#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrix {

// What the page says about cloud files when it copies, cuts or drags them
// out, and the record of our own clipboard writes. Plain values: they own
// their texts and may be copied between any threads.
//
// Decoding is strict: a required key that is missing or null, a value of the
// wrong JSON type, or an unknown "kind"/"operation" text fails the whole
// value. Keys are matched exactly; unknown keys are ignored.

enum class ClipboardOperation { copy, cut };

std::string_view operationText(ClipboardOperation operation);

struct ClipboardItem {
  enum class Kind { file, folder };

  Kind kind = Kind::file;
  // The path relative to the top of the page's selection, "/" between folder
  // levels ("A/x.txt"); the part before the first "/" is the top-level entry.
  std::string name;
  // As the page reports it; never compared with what was downloaded.
  std::int64_t size = 0;
  std::optional<std::string> downloadUrl;
  // The key into the payload's tokensByAddress.
  std::optional<std::string> address;
  // ISO 8601 text, with or without fractional seconds.
  std::optional<std::string> modified;

  // "kind", "name" and "size", then each optional field only when present.
  nlohmann::json toJson() const;
  static std::optional<ClipboardItem> fromJson(const nlohmann::json& json);

  bool operator==(const ClipboardItem&) const = default;
};

std::string_view kindText(ClipboardItem::Kind kind);

// What the page posts to write the clipboard or to start a drag-out. Only
// ever read.
struct ClipboardWritePayload {
  std::optional<ClipboardOperation> operation;
  std::vector<ClipboardItem> items;  // may be empty here; refused by the operation
  std::optional<std::string> sourceLocationUrl;
  std::optional<std::string> internalJson;
  std::map<std::string, std::string> tokensByAddress;  // absent = empty

  // The payload nests four levels; anything much deeper is not a payload and
  // is refused before it is built.
  static constexpr int kMaxDepth = 16;

  static std::optional<ClipboardWritePayload> fromJson(const nlohmann::json& json);
  // Parses and decodes JSON text. Text that is not JSON, nests deeper than
  // the payload can, or does not decode answers none with a reason.
  static std::optional<ClipboardWritePayload> decode(std::string_view text, std::string* problem = nullptr);
};

// Our own record of one clipboard write, kept on the clipboard beside the
// files under the private target kMarkerTarget.
struct InternalClipboardMarker {
  std::string internalJson;  // empty when the payload had none
  ClipboardOperation operation = ClipboardOperation::copy;
  std::vector<ClipboardItem> items;
  std::string writeId;

  nlohmann::json toJson() const;
  // Compact JSON text.
  std::string encode() const;
  static std::optional<InternalClipboardMarker> fromJson(const nlohmann::json& json);
  static std::optional<InternalClipboardMarker> decode(std::string_view text);
};

// A fresh random UUID, upper case with hyphens (36 characters).
std::string newUpperCaseUuid();

}  // namespace veltrix
