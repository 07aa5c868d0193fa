/*
 * Derives a profile's identifier by hashing its name, so nothing has to be stored to find it
 * again; the text form is computed from the same bytes.
 */
#include "appcore/profile_identifier.h"

#include <glib.h>

#include <algorithm>

namespace veltrix {

std::array<std::uint8_t, 16> profileIdentifier(const std::string& profile) {
  // Another prefix would change every identifier, and with it the folder in which a profile's
  // existing web data is looked up.
  const std::string name = "quorvale-profile:" + profile;
  g_autoptr(GChecksum) checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(name.data()), static_cast<gssize>(name.size()));
  std::array<std::uint8_t, 32> digest{};
  gsize length = digest.size();
  g_checksum_get_digest(checksum, digest.data(), &length);

  std::array<std::uint8_t, 16> id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  // The version goes into the high four bits, the variant into the top two of byte 8: 0xA7 becomes
  // 0x57, and there 0xFF becomes 0xBF.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x50);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

std::string profileIdentifierText(const std::string& profile) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto id = profileIdentifier(profile);
  std::string text;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[id[i] >> 4];
    text += kHex[id[i] & 0x0F];
  }
  return text;
}

}  // namespace veltrix
