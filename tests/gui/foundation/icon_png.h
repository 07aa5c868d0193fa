/*
 * Lets a test assert that an optional base64 string holds an icon of the one accepted format, and
 * puts the reason in the failure message. The text and the raw header are checked first, then
 * gdk-pixbuf decodes the whole image, so a correct header over broken data still fails.
 */
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace veltrix::test {

// Checks that `base64` is a PNG of 32 x 32 pixels, 8-bit RGBA, that decodes.
inline testing::AssertionResult isIconPng(const std::optional<std::string>& base64) {
  if (!base64) return testing::AssertionFailure() << "no icon";
  // Must precede decoding: g_base64_decode skips line breaks, so they would go unnoticed
  // afterwards.
  if (base64->find('\n') != std::string::npos) return testing::AssertionFailure() << "line break in base64";
  gsize size = 0;
  guchar* raw = g_base64_decode(base64->c_str(), &size);
  std::string png(reinterpret_cast<char*>(raw), size);
  g_free(raw);
  static const std::string kSignature = "\x89PNG\r\n\x1a\n";
  // 33 bytes are the 8-byte signature plus the 25-byte IHDR chunk, which keeps the fixed offsets
  // read below, up to 25, in range.
  if (png.size() < 33 || png.compare(0, 8, kSignature) != 0 || png.compare(12, 4, "IHDR") != 0) {
    return testing::AssertionFailure() << "not a PNG";
  }
  // Big-endian read; bytes 00 00 00 20 give 32. The uint8_t casts stop sign extension where char
  // is signed.
  auto be32 = [&](std::size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  uint32_t width = be32(16), height = be32(20);
  int bitDepth = uint8_t(png[24]), colorType = uint8_t(png[25]);
  if (width != 32 || height != 32 || bitDepth != 8 || colorType != 6) {
    return testing::AssertionFailure() << width << "x" << height << " depth " << bitDepth << " colour type " << colorType;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  // Closing reports truncated data. The pixbuf belongs to the loader, so it is only tested for
  // null before the unref.
  bool decoded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                 gdk_pixbuf_loader_close(loader, nullptr) && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  g_object_unref(loader);
  if (!decoded) return testing::AssertionFailure() << "PNG does not decode";
  return testing::AssertionSuccess();
}

}  // namespace veltrix::test
