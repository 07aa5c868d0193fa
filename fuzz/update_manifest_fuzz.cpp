// The release feed's manifest and the versions it names: any body decodes to
// a manifest or fails with a reason, and a version that the check would take
// as newer can only name a file inside the download folder.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_input.h"
#include "release/version.h"
#include "updater/update_manifest.h"

namespace {

using veltrix::fuzz::check;

bool versionCharactersOnly(std::string_view text) {
  for (const char c : text) {
    if (!(c >= '0' && c <= '9') && c != '.' && c != '+' && c != '-') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrix::updater;
  using veltrix::release::isNewer;
  using veltrix::release::parseVersion;
  veltrix::fuzz::FuzzInput input(data, size);
  const std::string_view body = input.rest();

  std::string why;
  const auto info = decodeLatestInfo(body, &why);
  if (!info) {
    check(!why.empty());
    return 0;
  }
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  check(json.is_object());
  for (auto [key, field] : {std::pair{"latestVersion", &info->latestVersion}, std::pair{"latestUrl", &info->latestUrl},
                            std::pair{"sha256", &info->sha256}}) {
    const auto it = json.find(key);
    check(field->has_value() == (it != json.end() && it->is_string()));
    if (field->has_value()) check(**field == it->get<std::string>());
  }

  if (info->latestVersion) {
    const std::string& version = *info->latestVersion;
    // Versions order strictly: never newer than itself, never both ways.
    check(!isNewer(version, version));
    for (const char* current : {"0", "1.0.0.0", "2.5", "-1", "9223372036854775807"}) {
      if (isNewer(version, current)) {
        check(!isNewer(current, version));
        check(parseVersion(version).has_value());
        // The check builds the download's file name from it.
        check(versionCharactersOnly(version));
      }
    }
  }
  if (info->latestUrl) check(sourceKey(*info->latestUrl).size() == 16);
  return 0;
}
