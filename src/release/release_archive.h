#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The layout checks of a release archive (a gzip-compressed tar), which the
// application makes before it offers an update and the update helper makes
// as it unpacks: every entry lies under one
// top folder; no absolute name, no ".." component; only files, folders and
// symbolic links whose target is relative and does not climb with ".."; sizes
// that fit the bounds. Reads the whole stream, so a truncated or corrupt one
// fails too. The installation marker's text is read on the way. No state
// shared; callable from any thread.
namespace veltrix::release {

// The largest release archive (compressed) that is downloaded and installed;
// the update helper holds it in memory while it checks it.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{1} << 30;

struct ArchiveLimits {
  std::uint64_t maxUnpackedBytes = std::uint64_t{16} << 30;  // the tar stream, headers included
  std::uint64_t maxEntries = 1'000'000;
  std::size_t maxNameBytes = 4096;  // a name or link target, however it is spelled
};

struct ArchiveLayout {
  std::string topFolder;
  std::uint64_t entries = 0;
  std::uint64_t fileBytes = 0;  // what the regular files hold together
  // The installation marker directly in the top folder (its version and
  // architecture lines), when the archive holds one.
  std::optional<std::string> marker;
};

// An entry that broke no rule, as the checker reads it.
struct ArchiveEntry {
  enum class Kind { file, folder, link };
  Kind kind = Kind::file;
  std::string name;  // as the stream spells it: under the top folder, no "..", not absolute
  std::string link;  // a link's target: relative, no ".."
  std::uint32_t mode = 0;  // the permission bits the header gives
  std::uint64_t size = 0;  // a file's content
};

// Takes the entries of a checked stream as they pass, so that what is
// written is what was checked, read once. A false answer stops the check,
// with error() as the reason.
class ArchiveSink {
 public:
  virtual ~ArchiveSink() = default;
  virtual bool begin(const ArchiveEntry& entry) = 0;
  // A file's content, in pieces; then end().
  virtual bool data(std::string_view bytes) = 0;
  virtual bool end() = 0;
  virtual std::string error() const = 0;
};

// Checks the tar stream given in pieces of any size; then finish(). With a
// sink, every entry that passes its checks goes on to it.
class TarEntryChecker {
 public:
  explicit TarEntryChecker(ArchiveLimits limits = {}, ArchiveSink* sink = nullptr);
  ~TarEntryChecker();
  TarEntryChecker(const TarEntryChecker&) = delete;
  TarEntryChecker& operator=(const TarEntryChecker&) = delete;

  // False once the stream broke a rule; error() says which.
  bool feed(std::string_view bytes);
  // The layout when the stream ended at its end marker and broke no rule.
  std::optional<ArchiveLayout> finish();
  const std::string& error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same for the gzip-compressed stream: every gzip member is inflated and
// its checksum verified.
class ReleaseArchiveChecker {
 public:
  explicit ReleaseArchiveChecker(ArchiveLimits limits = {}, ArchiveSink* sink = nullptr);
  ~ReleaseArchiveChecker();
  ReleaseArchiveChecker(const ReleaseArchiveChecker&) = delete;
  ReleaseArchiveChecker& operator=(const ReleaseArchiveChecker&) = delete;

  bool feed(std::string_view compressed);
  std::optional<ArchiveLayout> finish();
  const std::string& error() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Checks the archive file; none, with `error` saying why, when it breaks a
// rule or cannot be read. Reads the whole file: never on the main thread.
std::optional<ArchiveLayout> checkReleaseArchive(const std::filesystem::path& archive, std::string* error,
                                                 ArchiveLimits limits = {});

}  // namespace veltrix::release
