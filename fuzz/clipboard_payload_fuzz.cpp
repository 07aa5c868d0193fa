// libFuzzer target: the clipboard write payload and the clipboard marker
// decoders take any bytes (a request body, another program's clipboard
// content) without crashing, and what decodes encodes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clipboard/clipboard_item.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto payload = veltrix::ClipboardWritePayload::decode(text)) {
    for (const auto& item : payload->items) (void)item.toJson().dump();
  }
  if (auto marker = veltrix::InternalClipboardMarker::decode(text)) {
    auto again = veltrix::InternalClipboardMarker::decode(marker->encode());
    if (!again || again->items != marker->items || again->writeId != marker->writeId) __builtin_trap();
  }
  return 0;
}
