#include "updater/update_manifest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "foundation/c_handles.h"


namespace veltrix::updater {
namespace fs = std::filesystem;

namespace {

std::string hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}


}  // namespace

std::optional<LatestInfo> decodeLatestInfo(std::string_view body, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<LatestInfo> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return fail("the manifest is not JSON");
  if (!json.is_object()) return fail("the manifest is not a JSON object");
  LatestInfo info;
  for (auto [key, field] : {std::pair{"latestVersion", &info.latestVersion}, std::pair{"latestUrl", &info.latestUrl},
                            std::pair{"sha256", &info.sha256}}) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(std::string("the manifest's \"") + key + "\" is not a string");
    *field = it->get<std::string>();
  }
  return info;
}

std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text) {
  std::vector<std::int64_t> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // One optional sign, then digits only; from_chars takes a leading "-"
    // but no "+".
    const bool signed_ = piece.front() == '+' || piece.front() == '-';
    const std::string_view digits = signed_ ? piece.substr(1) : piece;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    if (piece.front() == '+') piece.remove_prefix(1);
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
    parts.push_back(value);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool isNewer(std::string_view candidate, std::string_view current) {
  const auto a = parseVersion(candidate);
  const auto b = parseVersion(current);
  if (!a || !b) return false;
  const std::size_t n = std::max(a->size(), b->size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < a->size() ? (*a)[i] : 0;
    const std::int64_t y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string sourceKey(std::string_view url) {
  std::string lower(url);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(lower.data(), lower.size(), digest, &length, EVP_sha256(), nullptr);
  return hex(digest, 8);
}

std::optional<std::string> sha256Hex(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, CFree<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<unsigned char> buffer(1 << 20);
  while (ok) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
  return hex(digest, length);
}

void removeSupersededDownloads(const fs::path& folder, const std::vector<fs::path>& keep, fs::file_time_type now) {
  const auto cutoff = now - std::chrono::hours(1);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (std::find(keep.begin(), keep.end(), entry.path()) != keep.end()) continue;
    std::error_code statError;
    if (!entry.is_regular_file(statError) || entry.is_symlink(statError)) continue;
    const auto modified = entry.last_write_time(statError);
    if (statError) continue;
    if (modified < cutoff) fs::remove(entry.path(), statError);
  }
}

}  // namespace veltrix::updater
