/*
 * Checks a gzip-compressed tar stream piece by piece, without holding it in memory, and can pass
 * its entries to a sink on the way. checkReleaseArchive reads the file and feeds
 * ReleaseArchiveChecker, which inflates each piece and feeds the output to TarEntryChecker, a
 * state machine over 512-byte blocks that judges names, links, types and sizes. The first error is
 * kept and stops the work: feed returns false from then on and finish gives no layout. finish has
 * to be called after the last piece, because only it notices a stream that stops too early.
 */
#include "release/release_archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "release/install_marker.h"

namespace veltrix::release {

namespace {

constexpr std::size_t kBlock = 512;
// Extended headers (pax records, GNU long names) are read into memory.
constexpr std::uint64_t kMaxExtendedHeaderBytes = 64 * 1024;
// So is the installation marker: two short lines.
constexpr std::uint64_t kMaxMarkerBytes = 4096;
// What `collecting` holds while the marker's content is read.
constexpr char kCollectingMarker = 'M';
// Sizes beyond this cannot be padded to a block without overflow, and no
// bound is that large.
constexpr std::uint64_t kMaxEntryBytes = std::uint64_t{1} << 62;

// A name from the archive for a message: printable ASCII, the rest escaped,
// cut short.
std::string shown(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < 160; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The quote and the backslash are escaped too, so the closing quote stays unmistakable: a line
    // break shows as \x0a, a quote as \x22.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  if (text.size() > 160) out += "...";
  return out + "\"";
}

// A header field up to its first NUL.
std::string_view field(const unsigned char* header, std::size_t offset, std::size_t length) {
  const char* start = reinterpret_cast<const char*>(header + offset);
  const void* nul = std::memchr(start, 0, length);
  return {start, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - start) : length};
}

// A numeric header field: octal digits between blanks and NULs, or
// base-256 (the first byte's high bit set). None when it is neither, empty,
// negative or too large.
std::optional<std::uint64_t> number(const unsigned char* header, std::size_t offset, std::size_t length) {
  const unsigned char* p = header + offset;
  if (p[0] & 0x80) {
    if (p[0] & 0x40) return std::nullopt;  // negative
    std::uint64_t value = p[0] & 0x3f;
    for (std::size_t i = 1; i < length; ++i) {
      // Tested before the shift: a value of at most 2^54 becomes at most 2^62 plus the new byte,
      // so 64 bits cannot overflow.
      if (value > (kMaxEntryBytes >> 8)) return std::nullopt;
      value = (value << 8) | p[i];
    }
    return value;
  }
  std::size_t i = 0;
  while (i < length && p[i] == ' ') ++i;
  const std::size_t first = i;
  std::uint64_t value = 0;
  for (; i < length && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (value > (kMaxEntryBytes >> 3)) return std::nullopt;
    // Octal: the size field "00000001750" gives 1 * 512 + 7 * 64 + 5 * 8 = 1000.
    value = value * 8 + (p[i] - '0');
  }
  if (i == first) return std::nullopt;
  for (; i < length; ++i) {
    if (p[i] != ' ' && p[i] != 0) return std::nullopt;
  }
  return value;
}

// The header's sum is taken with the checksum field itself, bytes 148 to 155, counted as blanks.
// Some old tar programs added the bytes as signed chars, so either sum is accepted; the two can
// differ only when a byte is 0x80 or more.
bool checksumMatches(const unsigned char* header) {
  const auto stored = number(header, 148, 8);
  if (!stored) return false;
  std::uint64_t unsignedSum = 0;
  std::int64_t signedSum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const unsigned char c = (i >= 148 && i < 156) ? ' ' : header[i];
    unsignedSum += c;
    signedSum += static_cast<signed char>(c);
  }
  return *stored == unsignedSum || static_cast<std::int64_t>(*stored) == signedSum;
}

bool decimal(std::string_view text, std::uint64_t& value) {
  // Nineteen nines are below 2^64, so this length limit alone rules out overflow.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Compares whole pieces between slashes: "a/../b" is caught, "a/b..c" is not.
bool hasDotDot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// The tar state machine. A header block is gathered in `header`, readHeader judges it and
// startData sets how many data bytes follow; after them comes the next header. Extended headers
// fill the optional fields below, which apply to the next ordinary entry and are then cleared.
struct TarEntryChecker::State {
  enum class Phase { header, data, end };

  ArchiveLimits limits;
  ArchiveSink* sink = nullptr;
  std::uint64_t sinkLeft = 0;  // of the file being read, what the sink has yet to get
  bool sinkOpen = false;
  std::string error;
  Phase phase = Phase::header;
  std::uint64_t consumed = 0;

  unsigned char header[kBlock] = {};
  std::size_t headerFill = 0;

  // The member whose data is being read: skipped, or kept when it is an
  // extended header.
  std::uint64_t dataLeft = 0;
  std::uint64_t extendedLeft = 0;  // of dataLeft, what belongs to an extended header
  char collecting = 0;  // the extended header's type flag, 0 for a member's content
  std::string collected;

  // What extended headers say of the next entry.
  std::optional<std::string> longName, longLink, paxPath, paxLink;
  std::optional<std::uint64_t> paxSize;

  ArchiveLayout layout;

  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  // Each record is a length, a blank, key=value and a line break, and the length counts all of
  // these. For "12 path=a/b" with its line break the blank is at 2, so the record is the 12 - 2 -
  // 2 = 8 characters "path=a/b". A key that occurs twice keeps its last value.
  bool readPax(std::string_view records, bool global) {
    while (!records.empty()) {
      const std::size_t space = records.find(' ');
      std::uint64_t length = 0;
      // The length must exceed space + 1, or the subtraction below would wrap around; it must not
      // exceed what is left, or the look at the final byte would read past it.
      if (space == std::string_view::npos || !decimal(records.substr(0, space), length) || length <= space + 1 ||
          length > records.size() || records[length - 1] != '\n') {
        return fail("a malformed pax header");
      }
      const std::string_view record = records.substr(space + 1, length - space - 2);
      records.remove_prefix(length);
      const std::size_t equals = record.find('=');
      if (equals == std::string_view::npos) return fail("a malformed pax header");
      const std::string_view key = record.substr(0, equals);
      const std::string_view value = record.substr(equals + 1);
      const bool named = key == "path" || key == "linkpath" || key == "size";
      if (key.rfind("GNU.sparse.", 0) == 0) return fail("a sparse file");
      if (!named) continue;
      // The stored values are cleared after one entry, while a global header speaks for all that
      // follow, so these three keys are refused there. A global comment is passed over.
      if (global) return fail("a global pax header that sets " + std::string(key));
      if (key == "size") {
        std::uint64_t size = 0;
        if (!decimal(value, size) || size > kMaxEntryBytes) return fail("a pax size that is not a size");
        paxSize = size;
      } else {
        (key == "path" ? paxPath : paxLink) = std::string(value);
      }
    }
    return true;
  }

  // Runs once the data and its padding are behind, or at once for a size of 0. `collecting` is
  // cleared first, so that the next member is not gathered as well.
  bool finishExtendedHeader() {
    const char type = collecting;
    collecting = 0;
    std::string text;
    text.swap(collected);
    if (type == kCollectingMarker) {
      layout.marker = std::move(text);
      return true;
    }
    if (type == 'x' || type == 'g') return readPax(text, type == 'g');
    // GNU long names end at their first NUL.
    (type == 'L' ? longName : longLink) = text.substr(0, text.find('\0'));
    return true;
  }

  // The first entry fixes the top folder and later ones must share it: after "app/bin/x", "lib/y"
  // fails and "app" passes only as a folder. Trailing slashes are dropped for the comparison, so
  // "app/" and "app" are the same name.
  bool checkName(const std::string& name, bool directory) {
    std::string_view path = name;
    if (path.empty()) return fail("an entry without a name");
    if (path.size() > limits.maxNameBytes) return fail("a name longer than " + std::to_string(limits.maxNameBytes));
    if (path.find('\0') != std::string_view::npos) return fail("a name holding NUL: " + shown(path));
    if (path.front() == '/') return fail("an absolute name: " + shown(path));
    if (hasDotDot(path)) return fail("a name with \"..\": " + shown(path));
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::string_view first = path.substr(0, path.find('/'));
    if (layout.topFolder.empty()) {
      if (first.empty() || first == ".") return fail("no top folder: " + shown(name));
      layout.topFolder = std::string(first);
    } else if (first != layout.topFolder) {
      return fail("an entry outside the top folder " + shown(layout.topFolder) + ": " + shown(name));
    }
    if (path == layout.topFolder && !directory) return fail("a top folder that is not a folder");
    return true;
  }

  // "<top>/.new-veltrix-installation", however the name is spelled in the
  // stream ("./" pieces and repeated slashes are what tar also reads past).
  bool isMarker(const std::string& name) const {
    std::vector<std::string_view> pieces;
    std::string_view rest = name;
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string_view piece = rest.substr(0, slash);
      if (!piece.empty() && piece != ".") pieces.push_back(piece);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // checkName has run before, so topFolder is set. "app/./.new-veltrix-installation" yields two
    // pieces and matches; a marker deeper in the tree yields more and does not.
    return pieces.size() == 2 && pieces[0] == layout.topFolder && pieces[1] == kInstallMarker;
  }

  // Only relative targets without ".." pass: "libx.so.1" does, "../lib/x" does not, even where it
  // would stay inside the top folder.
  bool checkLink(const std::string& target) {
    if (target.empty()) return fail("a link without a target");
    if (target.size() > limits.maxNameBytes) return fail("a link target longer than " +
                                                         std::to_string(limits.maxNameBytes));
    if (target.find('\0') != std::string::npos) return fail("a link target holding NUL");
    if (target.front() == '/') return fail("a link to an absolute path: " + shown(target));
    if (hasDotDot(target)) return fail("a link that climbs with \"..\": " + shown(target));
    return true;
  }

  // Without a sink the archive is only checked. When an error comes later, a sink can be left with
  // a begun file that gets no end(), so its cleanup cannot rely on that call.
  bool toSink(ArchiveEntry::Kind kind, const std::string& name, const std::string& link, std::uint64_t size) {
    if (sink == nullptr) return true;
    ArchiveEntry entry;
    entry.kind = kind;
    entry.name = name;
    entry.link = link;
    entry.mode = static_cast<std::uint32_t>(number(header, 100, 8).value_or(0) & 07777);
    entry.size = size;
    if (!sink->begin(entry)) return fail(sink->error());
    if (kind != ArchiveEntry::Kind::file) return true;
    sinkOpen = true;
    sinkLeft = size;
    // An empty file has no data to trigger the close in feed, so it is ended here.
    return sinkLeft > 0 || closeSink();
  }

  bool closeSink() {
    sinkOpen = false;
    return sink->end() || fail(sink->error());
  }

  bool readHeader() {
    // One zero block ends the archive. It is looked for before the checksum, which a block of
    // zeros fails.
    if (std::all_of(header, header + kBlock, [](unsigned char c) { return c == 0; })) {
      phase = Phase::end;
      return true;
    }
    if (!checksumMatches(header)) return fail("a header with a wrong checksum");
    const char type = static_cast<char>(header[156]);
    auto size = number(header, 124, 12);
    if (!size) return fail("a header whose size is not a number");

    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      if (*size > kMaxExtendedHeaderBytes) return fail("an extended header of " + std::to_string(*size) + " bytes");
      // A long name and a long link may both precede an entry, but a second header that could
      // replace a stored value unnoticed is refused.
      const bool repeated = (type == 'L' && longName) || (type == 'K' && longLink) ||
                            (type == 'x' && (paxPath || paxLink || paxSize));
      if (repeated) return fail("two extended headers for one entry");
      collecting = type;
      collected.clear();
      return startData(*size);
    }

    if (++layout.entries > limits.maxEntries) return fail("more than " + std::to_string(limits.maxEntries) + " entries");
    // The pax size replaces the header's and so decides how many data bytes pass before the next
    // header is looked for; ignoring it would make content be read as headers.
    if (paxSize) size = paxSize;
    std::string name;
    if (paxPath && longName) return fail("two long names for one entry");
    if (paxPath) {
      name = *paxPath;
    } else if (longName) {
      name = *longName;
    } else {
      name = std::string(field(header, 0, 100));
      // The POSIX format's name prefix (GNU's own format keeps other fields there).
      const bool posix = std::memcmp(header + 257, "ustar\0", 6) == 0;
      // With the prefix "app/lib" and the name "x.so" the full name is "app/lib/x.so".
      const std::string_view prefix = posix ? field(header, 345, 155) : std::string_view();
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    std::string link = paxLink ? *paxLink : longLink ? *longLink : std::string(field(header, 157, 100));
    // These belonged to this entry alone; left set, they would rename or resize the next one.
    longName.reset();
    longLink.reset();
    paxPath.reset();
    paxLink.reset();
    paxSize.reset();

    switch (type) {
      case '0':
      case '\0':
        if (!checkName(name, false)) return false;
        layout.fileBytes += *size;
        if (isMarker(name)) {
          if (layout.marker) return fail("two installation markers");
          if (*size > kMaxMarkerBytes) return fail("an installation marker of " + std::to_string(*size) + " bytes");
          // Set before startData, which takes `collecting` as the sign to gather the content. An
          // empty marker thus ends as an empty text, not as a missing one.
          collecting = kCollectingMarker;
          collected.clear();
        }
        return toSink(ArchiveEntry::Kind::file, name, {}, *size) && startData(*size);
      case '5':
        if (!checkName(name, true)) return false;
        if (*size != 0) return fail("a folder with content: " + shown(name));
        return toSink(ArchiveEntry::Kind::folder, name, {}, 0);
      case '2':
        if (!checkName(name, false) || !checkLink(link)) return false;
        if (*size != 0) return fail("a link with content: " + shown(name));
        return toSink(ArchiveEntry::Kind::link, name, link, 0);
      case '1':
        return fail("a hard link: " + shown(name));
      default:
        return fail("an entry of type " + shown(std::string_view(&type, 1)) + ": " + shown(name));
    }
  }

  bool startData(std::uint64_t size) {
    // Data fills whole blocks: 1000 bytes take (1000 + 511) / 512 = 2 blocks, so 1024 bytes.
    // Testing the bound now refuses an oversized entry on its header, without reading through its
    // data.
    const std::uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
    if (padded > limits.maxUnpackedBytes || consumed + padded > limits.maxUnpackedBytes) {
      return fail("an entry of " + std::to_string(size) + " bytes, beyond the bound of " +
                  std::to_string(limits.maxUnpackedBytes));
    }
    dataLeft = padded;
    // Only the size, not the padding, belongs to an extended header.
    if (collecting) collected.reserve(static_cast<std::size_t>(size));
    extendedLeft = collecting ? size : 0;
    if (dataLeft == 0) return collecting ? finishExtendedHeader() : true;
    phase = Phase::data;
    return true;
  }

  bool feed(std::string_view bytes) {
    if (!error.empty()) return false;
    // `consumed` never exceeds the bound, so this subtraction cannot wrap, whereas adding first
    // could.
    if (bytes.size() > limits.maxUnpackedBytes - consumed) {
      return fail("more than " + std::to_string(limits.maxUnpackedBytes) + " bytes of tar stream");
    }
    consumed += bytes.size();
    while (!bytes.empty()) {
      switch (phase) {
        case Phase::end:
          return true;  // what follows the end marker is padding, never read
        case Phase::header: {
          const std::size_t take = std::min(bytes.size(), kBlock - headerFill);
          std::memcpy(header + headerFill, bytes.data(), take);
          headerFill += take;
          bytes.remove_prefix(take);
          if (headerFill == kBlock) {
            headerFill = 0;
            if (!readHeader()) return false;
          }
          break;
        }
        case Phase::data: {
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), dataLeft));
          if (extendedLeft > 0) {
            const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(take, extendedLeft));
            collected.append(bytes.data(), keep);
            extendedLeft -= keep;
          }
          if (sinkOpen) {
            // Of a 1000-byte file's 1024 data bytes the sink gets 1000; closeSink then clears
            // sinkOpen, so the 24 bytes of padding are dropped.
            const std::size_t give = static_cast<std::size_t>(std::min<std::uint64_t>(take, sinkLeft));
            if (!sink->data(bytes.substr(0, give))) return fail(sink->error());
            sinkLeft -= give;
            if (sinkLeft == 0 && !closeSink()) return false;
          }
          dataLeft -= take;
          bytes.remove_prefix(take);
          if (dataLeft == 0) {
            phase = Phase::header;
            if (collecting && !finishExtendedHeader()) return false;
          }
          break;
        }
      }
    }
    return true;
  }
};

TarEntryChecker::TarEntryChecker(ArchiveLimits limits, ArchiveSink* sink) : state_(std::make_unique<State>()) {
  state_->limits = limits;
  state_->sink = sink;
}
TarEntryChecker::~TarEntryChecker() = default;

bool TarEntryChecker::feed(std::string_view bytes) { return state_->feed(bytes); }

// A result needs the end marker and at least one entry. A missing installation marker is no error
// here: the layout's marker then stays unset.
std::optional<ArchiveLayout> TarEntryChecker::finish() {
  State& s = *state_;
  if (!s.error.empty()) return std::nullopt;
  if (s.phase != State::Phase::end) {
    s.fail(s.phase == State::Phase::data || s.headerFill != 0 ? "the archive ends inside an entry"
                                                              : "the archive ends without its end marker");
    return std::nullopt;
  }
  if (s.layout.topFolder.empty()) {
    s.fail("an archive without entries");
    return std::nullopt;
  }
  return s.layout;
}

const std::string& TarEntryChecker::error() const { return state_->error; }

// The gzip layer over the tar checker. It starts zlib at the first feed, so that a failure can be
// reported as an error, and takes over the tar checker's error text as its own.
struct ReleaseArchiveChecker::State {
  State(ArchiveLimits limits, ArchiveSink* sink) : tar(limits, sink) {}
  ~State() {
    if (initialised) inflateEnd(&stream);
  }

  TarEntryChecker tar;
  // zlib's inner state points back to this object, so it must stay where it is after inflateInit2.
  z_stream stream{};
  bool initialised = false;
  bool inMember = false;   // a gzip member has begun and not ended
  bool sawMember = false;
  std::string error;
  std::vector<unsigned char> out = std::vector<unsigned char>(64 * 1024);

  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  bool feed(std::string_view compressed) {
    if (!error.empty()) return false;
    if (!initialised) {
      // 16 + MAX_WBITS: the gzip wrapper only, with its checksum.
      if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return fail("zlib cannot start");
      initialised = true;
    }
    // zlib counts its input in uInt.
    while (compressed.size() > (1u << 30)) {
      if (!inflateSome(compressed.substr(0, 1u << 30))) return false;
      compressed.remove_prefix(1u << 30);
    }
    return inflateSome(compressed);
  }

  bool inflateSome(std::string_view compressed) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    for (;;) {
      // A member begins only when input is there. That way a file ending right after a member
      // leaves inMember false, while trailing bytes that are no gzip member count as broken or
      // truncated data.
      if (!inMember) {
        // A further gzip member (gzip reads them one after another).
        if (stream.avail_in == 0) break;
        if (sawMember && inflateReset(&stream) != Z_OK) return fail("zlib cannot restart");
        inMember = true;
        sawMember = true;
      }
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      const int status = inflate(&stream, Z_NO_FLUSH);
      const std::size_t produced = out.size() - stream.avail_out;
      // Output goes on before the status is judged, so a sink can hold files from a member whose
      // checksum then fails; only a layout from finish() covers the whole stream.
      if (produced > 0 && !tar.feed({reinterpret_cast<const char*>(out.data()), produced})) {
        return fail(tar.error());
      }
      if (status == Z_STREAM_END) {
        inMember = false;
        continue;
      }
      // Comes, for instance, when the last round used up the input and exactly filled the output:
      // zlib was asked for more, had none, and waits for the next piece.
      if (status == Z_BUF_ERROR && stream.avail_in == 0) break;  // wants more input
      if (status != Z_OK) {
        return fail(std::string("broken gzip data: ") + (stream.msg ? stream.msg : "error " + std::to_string(status)));
      }
      // With room left in the output, zlib has used all it was given.
      if (stream.avail_in == 0 && stream.avail_out != 0) break;
    }
    return true;
  }
};

ReleaseArchiveChecker::ReleaseArchiveChecker(ArchiveLimits limits, ArchiveSink* sink)
    : state_(std::make_unique<State>(limits, sink)) {}
ReleaseArchiveChecker::~ReleaseArchiveChecker() = default;

bool ReleaseArchiveChecker::feed(std::string_view compressed) { return state_->feed(compressed); }

std::optional<ArchiveLayout> ReleaseArchiveChecker::finish() {
  State& s = *state_;
  if (!s.error.empty()) return std::nullopt;
  if (!s.sawMember) {
    s.fail("an empty file");
    return std::nullopt;
  }
  // Asked before the tar checker: a file cut within the gzip trailer has a complete tar stream,
  // yet its checksum was never compared.
  if (s.inMember) {
    s.fail("truncated gzip data");
    return std::nullopt;
  }
  auto layout = s.tar.finish();
  if (!layout) s.fail(s.tar.error());
  return layout;
}

const std::string& ReleaseArchiveChecker::error() const { return state_->error; }

// Checks without handing over a sink. `error` may be null; it is written only when no layout is
// returned.
std::optional<ArchiveLayout> checkReleaseArchive(const std::filesystem::path& archive, std::string* error,
                                                 ArchiveLimits limits) {
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "cannot open " + archive.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  ReleaseArchiveChecker checker(limits);
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  std::string readError;
  while (ok) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readError = "cannot read " + archive.string() + ": " + std::strerror(errno);
    if (n <= 0) break;
    ok = checker.feed({buffer.data(), static_cast<std::size_t>(n)});
  }
  ::close(fd);
  // Reported before finish(), which would blame the archive for being truncated although the read
  // failed.
  if (!readError.empty()) {
    if (error) *error = readError;
    return std::nullopt;
  }
  auto layout = checker.finish();
  if (!layout && error) *error = checker.error();
  return layout;
}

}  // namespace veltrix::release
