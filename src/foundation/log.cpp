#include "foundation/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include "foundation/serial_queue.h"

namespace veltrix {
namespace fs = std::filesystem;

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::verbose: return "Verbose";
    case LogLevel::info: return "Info";
    case LogLevel::warning: return "Warning";
    case LogLevel::error: return "Error";
  }
  return "Info";
}

std::optional<LogLevel> logLevelFromNumber(std::int64_t value) {
  if (value < 0 || value > 3) return std::nullopt;
  return static_cast<LogLevel>(value);
}

namespace {

// Control characters would let a message (a path or header a client chose)
// start a forged line of its own.
void appendEscaped(std::string& line, std::string_view message) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20) {
      line += c;
      continue;
    }
    switch (c) {
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      default:
        line += "\\x";
        line += kHex[byte >> 4];
        line += kHex[byte & 15];
    }
  }
}

// "[yyyy-MM-dd HH:mm:ss] [<level>] ", local time.
std::string linePrefix(LogLevel level) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string prefix;
  prefix.reserve(48);
  prefix += '[';
  prefix += stamp;
  prefix += "] [";
  prefix += logLevelName(level);
  prefix += "] ";
  return prefix;
}

// Why lines could not be written, in the words of the gap's line.
std::string lossReason(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return "no space";
    case EROFS: return "read-only file system";
    case EACCES:
    case EPERM: return "no permission";
    default: return std::strerror(error);
  }
}

}  // namespace

Logger& Logger::shared() {
  // Deliberately leaked: the logger must outlive every static destructor that
  // might still log.
  static Logger* instance = new Logger();
  return *instance;
}

// The live log file, kept open between lines. Used on the writer only.
struct Logger::LiveFile {
  fs::path folder;
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  std::uintmax_t size = 0;
  // Lines that could not be written whole since the last one that was, and
  // the error of the latest.
  std::uintmax_t lost = 0;
  int lostError = 0;

  ~LiveFile() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Logger::Logger() : file_(std::make_unique<LiveFile>()), queue_(std::make_unique<SerialQueue>("veltrix.logger")) {}

Logger::~Logger() = default;

void Logger::log(LogLevel level, bool web, std::string_view message) { write(level, web, message, true); }

void Logger::logHeld(LogLevel level, bool web, std::string_view message) { write(level, web, message, false); }

void Logger::wakeWriter() { queue_->wake(); }

void Logger::write(LogLevel level, bool web, std::string_view message, bool wake) {
  std::shared_ptr<const EchoHandler> echo;
  std::optional<fs::path> folder;
  {
    std::lock_guard lock(mutex_);
    if (level < level_) return;
    if (web) echo = echo_;
    folder = logPath_;
  }
  if (echo && *echo) {
    try {
      (*echo)(level, std::string(message));
    } catch (...) {
      // The echo is best effort; the line still goes to the file.
    }
  }
  if (!folder) return;

  std::string line = linePrefix(level);
  line.reserve(line.size() + message.size() + 1);
  appendEscaped(line, message);
  line += '\n';
  auto task = [file = file_.get(), folder = std::move(*folder), line = std::move(line)] {
    writeLine(*file, folder, line);
  };
  if (wake) {
    queue_->post(std::move(task));
  } else {
    queue_->postQuietly(std::move(task));
  }
}

void Logger::flush() { queue_->sync(); }

void Logger::setLevel(LogLevel level) {
  std::lock_guard lock(mutex_);
  level_ = level;
}

LogLevel Logger::level() const {
  std::lock_guard lock(mutex_);
  return level_;
}

void Logger::setLogPath(std::optional<fs::path> folder) {
  std::lock_guard lock(mutex_);
  logPath_ = std::move(folder);
}

std::optional<fs::path> Logger::logPath() const {
  std::lock_guard lock(mutex_);
  return logPath_;
}

void Logger::setWebConsoleHandler(EchoHandler handler) {
  auto shared = handler ? std::make_shared<const EchoHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(mutex_);
  echo_ = std::move(shared);
}

// The file stays open between lines. Another process (the crash monitor
// writes and rotates the same log) or a person may have moved or removed it
// since the last line: a line always goes to the file that has the live name.
void Logger::writeLine(LiveFile& file, const fs::path& folder, const std::string& line) {
  const fs::path path = folder / kFileName;
  struct stat now {};
  const bool current = file.fd >= 0 && file.folder == folder && ::stat(path.c_str(), &now) == 0 &&
                       now.st_dev == file.device && now.st_ino == file.inode;
  if (current) file.size = static_cast<std::uintmax_t>(now.st_size);
  if (!current || file.size >= kRotateSize) {
    file.close();
    std::error_code ec;
    fs::create_directories(folder, ec);
    rotateLogIfNeeded(folder);
    file.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    struct stat opened {};
    if (file.fd < 0 || ::fstat(file.fd, &opened) != 0) {
      file.lostError = errno;
      ++file.lost;
      file.close();
      return;  // the line is lost; logging never reports its own failures
    }
    file.folder = folder;
    file.device = opened.st_dev;
    file.inode = opened.st_ino;
    file.size = static_cast<std::uintmax_t>(opened.st_size);
  }
  if (file.lost == 0) {
    if (!appendWhole(file, line)) ++file.lost;
    return;
  }
  // Lines lost before this one (the disk was full) leave a line that says
  // so in their place, written with this one: while only the shorter of
  // the two fits, the disk is not back.
  const std::string both = linePrefix(LogLevel::warning) + std::to_string(file.lost) + " lines lost: " +
                           lossReason(file.lostError) + "\n" + line;
  if (appendWhole(file, both)) {
    file.lost = 0;
  } else {
    ++file.lost;
  }
}

// A line goes into the file whole or not at all: a write cut short (the
// disk filled up during it) is taken back, so that the next line does not
// start in the middle of it.
bool Logger::appendWhole(LiveFile& file, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      file.lostError = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (done == bytes.size()) {
    file.size += done;
    return true;
  }
  if (done > 0) {
    // O_APPEND put the bytes at the end, where the offset now stands after
    // them. Only while they are still the file's last bytes: the crash
    // monitor may have appended a line of its own since.
    const off_t end = ::lseek(file.fd, 0, SEEK_CUR);
    struct stat now {};
    if (end >= static_cast<off_t>(done) && ::fstat(file.fd, &now) == 0 && now.st_size == end) {
      if (::ftruncate(file.fd, end - static_cast<off_t>(done)) != 0) file.size += done;
    } else {
      file.size += done;
    }
  }
  return false;
}

namespace {

// "New Quorvale.<1 to 9 digits>.log", in any letter case.
std::optional<long> archiveNumber(const std::string& name) {
  static constexpr std::string_view kPrefix = "new quorvale.";
  static constexpr std::string_view kSuffix = ".log";
  if (name.size() <= kPrefix.size() + kSuffix.size()) return std::nullopt;
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!lower.starts_with(kPrefix) || !lower.ends_with(kSuffix)) return std::nullopt;
  std::string_view digits(lower);
  digits = digits.substr(kPrefix.size(), digits.size() - kPrefix.size() - kSuffix.size());
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  long number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  return number;
}

}  // namespace

void rotateLogIfNeeded(const fs::path& folder) {
  std::error_code ec;
  const fs::path live = folder / Logger::kFileName;
  auto size = fs::file_size(live, ec);
  if (ec || size < Logger::kRotateSize) return;

  struct Archive {
    long number;
    fs::path path;  // as listed, so an archive in another letter case is found again
  };
  std::vector<Archive> archives;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto n = archiveNumber(it->path().filename().string())) archives.push_back({*n, it->path()});
  }
  std::sort(archives.begin(), archives.end(),
            [](const Archive& a, const Archive& b) { return a.number < b.number; });

  long highest = archives.empty() ? 0 : archives.back().number;
  if (archives.size() > static_cast<size_t>(Logger::kKeptArchives)) {
    size_t excess = archives.size() - Logger::kKeptArchives;
    for (size_t i = 0; i < excess; ++i) fs::remove(archives[i].path, ec);
  }
  fs::rename(live, folder / ("New Quorvale." + std::to_string(highest + 1) + ".log"), ec);
}

}  // namespace veltrix
