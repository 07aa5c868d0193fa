#include "foundation/text.h"

#include <glib.h>

namespace veltrix::text {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lowerCase(std::string_view text) {
  const auto size = static_cast<gssize>(text.size());
  gchar* lowered = g_utf8_validate(text.data(), size, nullptr) ? g_utf8_strdown(text.data(), size)
                                                                : g_ascii_strdown(text.data(), size);
  std::string result(lowered);
  g_free(lowered);
  return result;
}

}  // namespace veltrix::text
