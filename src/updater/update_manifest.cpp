/*
 * Decodes the feed's manifest, derives a folder name from a download address and clears old files
 * out of such a folder. The functions share no state, and the update check calls them in that
 * order. Bad input comes back as none with a reason, while file errors during clearing are passed
 * over.
 */
#include "updater/update_manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "foundation/c_handles.h"
#include "release/signature.h"

namespace veltrix::updater {
namespace fs = std::filesystem;

std::optional<LatestInfo> decodeLatestInfo(std::string_view body, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<LatestInfo> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return fail("the manifest is not JSON");
  if (!json.is_object()) return fail("the manifest is not a JSON object");
  LatestInfo info;
  // Missing keys are no failure here; the caller decides which fields it needs.
  for (auto [key, field] : {std::pair{"latestVersion", &info.latestVersion}, std::pair{"latestUrl", &info.latestUrl},
                            std::pair{"sha256", &info.sha256}}) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(std::string("the manifest's \"") + key + "\" is not a string");
    *field = it->get<std::string>();
  }
  return info;
}

std::string sourceKey(std::string_view url) {
  std::string lower(url);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The first 8 bytes of the digest, as hex.
  return release::sha256HexOf(lower).substr(0, 16);
}

void removeSupersededDownloads(const fs::path& folder, const std::vector<fs::path>& keep, fs::file_time_type now) {
  const auto cutoff = now - std::chrono::hours(1);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    // Paths are compared as written, so `keep` must be built from the same `folder` value.
    if (std::find(keep.begin(), keep.end(), entry.path()) != keep.end()) continue;
    std::error_code statError;
    // is_regular_file() follows links, so a link to a file passes it and needs the second test.
    if (!entry.is_regular_file(statError) || entry.is_symlink(statError)) continue;
    const auto modified = entry.last_write_time(statError);
    if (statError) continue;
    // A file exactly one hour old stays; one of 61 minutes goes.
    if (modified < cutoff) fs::remove(entry.path(), statError);
  }
}

}  // namespace veltrix::updater
