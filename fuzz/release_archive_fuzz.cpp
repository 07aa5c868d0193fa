// The release archive's layout checks, on gzip-compressed input (starting
// with the gzip magic) or on the bare tar stream: whatever the bytes, the
// verdict is the same however the stream is cut into pieces, and an accepted
// archive names one plain top folder and reads the same installation marker.

#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "release/release_archive.h"

namespace {

using veltrix::fuzz::check;

template <typename Checker>
std::optional<veltrix::release::ArchiveLayout> run(std::string_view bytes, std::size_t piece, std::string& error) {
  veltrix::release::ArchiveLimits limits;
  limits.maxUnpackedBytes = 1 << 20;
  limits.maxEntries = 256;
  Checker checker(limits);
  bool ok = true;
  while (ok && !bytes.empty()) {
    const std::size_t take = std::min(piece, bytes.size());
    ok = checker.feed(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  auto layout = checker.finish();
  check(layout.has_value() != !checker.error().empty());
  error = checker.error();
  return layout;
}

template <typename Checker>
void compare(std::string_view bytes) {
  std::string whole, pieces;
  const auto a = run<Checker>(bytes, bytes.size() + 1, whole);
  const auto b = run<Checker>(bytes, 1 + bytes.size() % 509, pieces);
  check(a.has_value() == b.has_value());
  check(whole == pieces);
  if (!a) return;
  check(a->topFolder == b->topFolder && a->entries == b->entries && a->fileBytes == b->fileBytes);
  check(a->marker == b->marker);
  check(!a->marker || a->marker->size() <= 4096);
  check(!a->topFolder.empty() && a->topFolder != "." && a->topFolder != "..");
  check(a->topFolder.find('/') == std::string::npos && a->topFolder.find('\0') == std::string::npos);
  check(a->entries >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    compare<veltrix::release::ReleaseArchiveChecker>(bytes);
  } else {
    compare<veltrix::release::TarEntryChecker>(bytes);
  }
  return 0;
}
