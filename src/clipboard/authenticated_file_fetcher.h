#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "clipboard/clipboard_error.h"

namespace veltrix {

namespace net {
class DownloadFolder;
class HttpClient;
class HttpTransfer;
}

// Turns one cloud file (download URL, web address, modification time) into a
// local file: an HTTP GET authorised with the bearer token of the file's
// address, streamed to disk beside the destination and renamed over it only
// once it has arrived whole. The one downloader of the clipboard writes and
// the drag-out; it retries nothing and logs nothing.
//
// Only http and https are fetched. A bearer token goes only over https or to
// a loopback host, and never to another host after a redirect; redirects go
// only to http(s); no cookies are sent or kept.
//
// Immutable after construction: download() may be called from any thread,
// several at once. Its downloads wait in a queue of the HTTP client's that is
// the fetcher's own, so they never wait behind another fetcher's. `client`
// must outlive the fetcher and every download.
class AuthenticatedFileFetcher {
 public:
  using Clock = std::chrono::system_clock;
  // None on success; called once, on the HTTP client's thread.
  using Done = std::function<void(std::optional<ClipboardError>)>;

  static constexpr const char* kDomain = "AuthenticatedFileFetcher";
  // The code of an answer larger than `maxBytes`.
  static constexpr long kTooLargeCode = -2;

  // Reports of one download while it runs, on the HTTP client's thread:
  // `started` once the answer's body begins, with the hidden file it is
  // written into (renamed over the destination once whole, removed on
  // failure) and the length the server announced, if any; `written` after
  // each part of the body is in that file, with the count so far.
  struct Watch {
    std::function<void(const std::filesystem::path& partial, std::optional<std::uint64_t> length)> started;
    std::function<void(std::uint64_t written)> written;
  };

  struct Config {
    // The longest a whole transfer may take.
    std::chrono::seconds downloadTimeout{600};
    // The longest the server may stay silent, connecting included.
    std::chrono::seconds requestTimeout{60};
  };

  AuthenticatedFileFetcher(std::map<std::string, std::string> tokensByAddress, net::HttpClient& client)
      : AuthenticatedFileFetcher(std::move(tokensByAddress), client, Config()) {}
  AuthenticatedFileFetcher(std::map<std::string, std::string> tokensByAddress, net::HttpClient& client,
                           Config config);

  // Fetches `downloadUrl` into `destination`, creating its missing parent
  // folders and replacing what is there (a folder too) only once the new
  // file is complete; with `modified`, the file gets that modification time.
  // Fails with kDomain -1 for a URL that is not http(s), kDomain <status>
  // ("HTTP <status> for <url>") for an answer of 400 or above, kTooLargeCode
  // for a body over `maxBytes`, and the transport's or file system's error
  // otherwise; a failure leaves the destination as it was. Error texts name
  // the URL without its query, fragment or user information. Answers the
  // running transfer, which cancel() ends with the transport's Cancelled
  // error; none when the download failed before it started. `expectedBytes`,
  // the size the file is said to have, only sizes the receive buffer.
  // `folder`, the destination's folder already open, makes the file there
  // without walking the folder's path again; with it no parent folders are
  // made (the caller made them).
  std::shared_ptr<net::HttpTransfer> download(const std::string& downloadUrl, const std::optional<std::string>& address,
                std::optional<Clock::time_point> modified, const std::filesystem::path& destination, Done done,
                std::optional<std::uint64_t> maxBytes = std::nullopt, Watch watch = {},
                std::optional<std::uint64_t> expectedBytes = std::nullopt,
                std::shared_ptr<const net::DownloadFolder> folder = nullptr) const;

  // RFC 3339 date and time, with or without fractional seconds; none for
  // absent, empty or anything else.
  static std::optional<Clock::time_point> parseISO(const std::optional<std::string>& text);

 private:
  std::map<std::string, std::string> tokens_;
  net::HttpClient& client_;
  Config config_;
  std::uint64_t queue_;
};

}  // namespace veltrix
