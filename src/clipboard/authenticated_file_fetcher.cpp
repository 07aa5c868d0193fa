/*
 * Runs one HTTP GET into a local file and boils the outcome down to a single optional error.
 * download() checks the URL and the token rule first, then makes missing folders, then fills one
 * request and starts it; a failure in those first steps calls done inline and returns null, so no
 * transfer exists. After that the finish callback takes over: it sorts the transport's result,
 * removes the folders made for a failed download or sets the modification time of a good one, and
 * calls done last. parseISO() stands apart and yields the kind of time point that download() takes
 * as modified.
 */
#include "clipboard/authenticated_file_fetcher.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>
#include <utility>

#include "clipboard/clipboard_item.h"
#include "net/download_file.h"
#include "net/http_client.h"

namespace veltrix {
namespace fs = std::filesystem;

namespace {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;
  std::string shown;  // for messages: no user information, query or fragment
};

std::string cutQuery(const std::string& text) { return text.substr(0, text.find_first_of("?#")); }

std::optional<ParsedUrl> parseUrl(const std::string& text) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  ParsedUrl out;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  gchar* lower = g_ascii_strdown(scheme, -1);
  out.scheme = lower;
  g_free(lower);
  // A URI without an authority part has a null host, which a std::string must not be built from;
  // download() then refuses the empty host.
  out.host = host != nullptr ? host : "";
  // The null arguments are the user information, query and fragment, so whatever secrets those
  // parts carry stay out of error texts.
  gchar* shown = g_uri_join(G_URI_FLAGS_ENCODED, g_uri_get_scheme(uri), nullptr, host, g_uri_get_port(uri),
                            g_uri_get_path(uri), nullptr, nullptr);
  out.shown = shown;
  g_free(shown);
  g_uri_unref(uri);
  return out;
}

// GLib hands out an IPv6 host without its brackets, hence the bare "::1". The digits-and-dots test
// keeps a DNS name such as "127.example.com" from passing as a 127.x address, which would let a
// token go out over plain http.
bool isLoopbackHost(const std::string& host) {
  if (g_ascii_strcasecmp(host.c_str(), "localhost") == 0 || host == "::1") return true;
  return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

ClipboardError fileError(const std::string& what, const fs::path& path, int error) {
  return {"FileSystem", error, what + " " + path.string() + ": " + std::strerror(error)};
}

// Creates the missing folders above `path`; answers the topmost one it
// created (empty when none), so that a failed download can take them away.
std::optional<fs::path> makeParents(const fs::path& path, std::optional<ClipboardError>& failure) {
  fs::path top;
  // Climbs from the nearest parent towards the root, moving top up past each missing folder. For
  // /tmp/a/b/f with only /tmp present it passes /tmp/a/b and /tmp/a, stops at /tmp and leaves top
  // at /tmp/a. An empty path means nothing was created, while nullopt means creation failed and
  // failure is set.
  for (fs::path p = path.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    std::error_code ec;
    const auto status = fs::symlink_status(p, ec);
    // The folder is there already: nothing to make.
    if (top.empty() && fs::is_directory(status)) return top;
    if (fs::exists(status)) break;
    top = p;
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    failure = fileError("Cannot create the folder", path.parent_path(), ec.value());
    return std::nullopt;
  }
  return top;
}

void setModified(const fs::path& path, AuthenticatedFileFetcher::Clock::time_point when) {
  const auto since = when.time_since_epoch();
  // floor rather than a plain cast, because tv_nsec must lie in 0 to 999999999 even before 1970:
  // -0.25 s becomes -1 s plus 750000000 ns, where truncation would give a negative remainder.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time alone; only the second entry, the modification time, is
  // written.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds.count());
  times[1].tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  // A date that cannot be set leaves the date of the move.
  (void)utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Puts an empty file at `path` (for an answer below 400 that the transport
// does not write, such as 304), replacing what is there.
std::optional<ClipboardError> writeEmpty(const fs::path& path, std::shared_ptr<const net::DownloadFolder> folder) {
  std::string problem;
  auto file = net::DownloadFile::create(path, std::move(folder), &problem);
  if (file && file->commit(&problem, /*sync=*/false)) return std::nullopt;
  return ClipboardError("FileSystem", errno, problem);
}

// The code is the enum's numeric value, so renumbering HttpErrorKind changes the codes that
// callers and logs see.
ClipboardError transportError(const net::HttpError& error) {
  return {"HttpClient", static_cast<long>(error.kind), error.message};
}

}  // namespace

AuthenticatedFileFetcher::AuthenticatedFileFetcher(std::map<std::string, std::string> tokensByAddress,
                                                   net::HttpClient& client, Config config)
    : tokens_(std::move(tokensByAddress)), client_(client), config_(config), queue_(net::HttpClient::newQueue()) {}

std::shared_ptr<net::HttpTransfer> AuthenticatedFileFetcher::download(
    const std::string& downloadUrl, const std::optional<std::string>& address,
    std::optional<Clock::time_point> modified, const fs::path& destination, Done done,
    std::optional<std::uint64_t> maxBytes, Watch watch, std::optional<std::uint64_t> expectedBytes,
    std::shared_ptr<const net::DownloadFolder> folder) const {
  auto url = parseUrl(downloadUrl);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    done(ClipboardError(kDomain, -1, "Invalid downloadUrl: " + (url ? url->shown : cutQuery(downloadUrl))));
    return nullptr;
  }
  std::optional<std::string> token;
  if (address) {
    // An address without an entry is no error: the request simply goes out without authorization.
    // The https rule below therefore binds only downloads that have a token.
    if (auto it = tokens_.find(*address); it != tokens_.end()) token = it->second;
  }
  if (token && url->scheme != "https" && !isLoopbackHost(url->host)) {
    done(ClipboardError(kDomain, -1, "A bearer token goes only over https or to this machine: " + url->shown));
    return nullptr;
  }

  // A folder handle that does not hold the destination is dropped, and the download falls back to
  // the path with makeParents(). createdTop starts as an empty path, so with a usable handle the
  // failure cleanup has nothing to remove.
  if (folder && !folder->holds(destination)) folder.reset();
  std::optional<fs::path> createdTop = fs::path();
  if (!folder) {
    std::optional<ClipboardError> failure;
    createdTop = makeParents(destination, failure);
    if (!createdTop) {
      done(std::move(failure));
      return nullptr;
    }
  }
  net::HttpRequest request;
  request.queue = queue_;
  request.url = downloadUrl;
  request.schemes = net::Scheme::HttpAndHttps;
  request.bearerToken = token;
  request.followRedirects = true;
  request.maxRedirects = 10;
  request.connectTimeout = config_.requestTimeout;
  request.idleTimeout = config_.requestTimeout;
  request.totalTimeout = config_.downloadTimeout;
  request.destination = destination;
  request.destinationFolder = folder;
  request.maxFileBytes = maxBytes;
  request.expectedFileBytes = expectedBytes;
  // The copies live in a temporary folder that a crash leaves worthless: the
  // rename keeps each one whole, a sync per file would only slow the write.
  request.syncToDisk = false;
  request.fileStarted = std::move(watch.started);
  // Wrapped only when set, since calling an empty std::function throws. The second count that the
  // transport reports is not passed on.
  if (watch.written) {
    request.progress = [written = std::move(watch.written)](std::uint64_t received, std::uint64_t) {
      written(received);
    };
  }

  // Captures its own copies because it runs after download() may have returned. The move of folder
  // has to come after the request took its copy above; createdTop is known to hold a value here.
  auto finish = [done = std::move(done), destination, modified, top = *createdTop, shown = url->shown,
                 folder = std::move(folder)](net::HttpResult result) {
    std::optional<ClipboardError> error;
    if (auto* failed = std::get_if<net::HttpError>(&result)) {
      if (failed->kind == net::HttpErrorKind::Status && failed->status >= 400) {
        error = ClipboardError(kDomain, failed->status, "HTTP " + std::to_string(failed->status) + " for " + shown);
      } else if (failed->kind == net::HttpErrorKind::Status) {
        // A status error below 400 counts as success with an empty body, so error stays empty
        // unless writing that file fails, and the modification time is still applied below.
        error = writeEmpty(destination, folder);
      } else if (failed->kind == net::HttpErrorKind::TooLarge) {
        error = ClipboardError(kDomain, kTooLargeCode, "The file is larger than the write allows: " + shown);
      } else {
        error = transportError(*failed);
      }
    }
    if (error) {
      // Cleanup comes before done, so the callback already finds the created folders removed.
      if (!top.empty()) {
        std::error_code ec;
        fs::remove_all(top, ec);
      }
      done(std::move(error));
      return;
    }
    if (modified) setModified(destination, *modified);
    done(std::nullopt);
  };
  return client_.start(std::move(request), std::move(finish));
}

std::optional<AuthenticatedFileFetcher::Clock::time_point> AuthenticatedFileFetcher::parseISO(
    const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  const std::string& s = *text;
  // Reads exactly count decimal digits and checks the range itself, so it can be called at any
  // offset. No sign or space is accepted.
  auto digits = [&](std::size_t at, std::size_t count, int& out) {
    if (at + count > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The size test has to come before the single-character tests, which index as far as s[16]. The
  // separator must be a capital T.
  if (!digits(0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || s[10] != 'T' || !digits(11, 2, hour) || s[13] != ':' || !digits(14, 2, minute) ||
      s[16] != ':' || !digits(17, 2, second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (at < s.size() && s[at] == '.') {
    std::size_t end = at + 1;
    long long value = 0;
    int places = 0;
    // Nine digits are kept, as nanoseconds; further ones are read over and dropped, which also
    // keeps value from overflowing. ".5" gives value 5 with one place, then eight multiplications
    // by ten make 500000000.
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') {
      if (places < 9) {
        value = value * 10 + (s[end] - '0');
        ++places;
      }
      ++end;
    }
    if (end == at + 1) return std::nullopt;
    for (int p = places; p < 9; ++p) value *= 10;
    fraction = std::chrono::nanoseconds(value);
    at = end;
  }
  int offsetSeconds = 0;
  // The zone is required and must end the text: either a capital Z or exactly six characters such
  // as "+02:00".
  if (at < s.size() && s[at] == 'Z' && at + 1 == s.size()) {
    // UTC
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-') && at + 6 == s.size() && s[at + 3] == ':') {
    int oh, om;
    if (!digits(at + 1, 2, oh) || !digits(at + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offsetSeconds = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds and rolls over in the sum below: 23:59:60 becomes
  // 00:00:00 of the next day. The upper limit of day is left to date.ok(), which knows month
  // lengths and refuses 2023-02-29.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00:00+02:00 has an offset of 7200 s and becomes
  // 10:00:00.
  const auto time = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - seconds(offsetSeconds);
  return time_point_cast<Clock::duration>(time + fraction);
}

}  // namespace veltrix
