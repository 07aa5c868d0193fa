#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrix {

// How the open-in-application endpoint reads the texts of a request: the
// download URL, the document's web address and the file name taken from it.
// Pure functions; any thread.
namespace OpenRequest {

// The longest file name, in bytes, that a copy is stored under.
inline constexpr std::size_t kMaxNameBytes = 255;

// The download URL: the raw rest of the path with its escapes removed once;
// the raw text when that fails (a malformed escape, or bytes that are not
// UTF-8).
std::string downloadUrl(std::string_view rawPath);

// True when `text` is an absolute URL (a scheme, valid escapes, no white
// space or control characters).
bool isUrl(std::string_view text);

// The web address as an absolute URL text: every character that may not
// stand in a URL query is escaped ("%" is kept, so escapes already there
// stay as they are), then the text must parse as an absolute URL; it is
// answered as it stands, nothing decoded or rewritten. None for the empty
// text and for text that does not parse.
std::optional<std::string> addressUrl(std::string_view address);

// True when the URL's scheme is https (any letter case).
bool isHttps(std::string_view url);

struct DocumentName {
  std::string fileName;                  // a safe single path component
  std::optional<std::string> extension;  // none without an address
};

// The file name and extension of the document at `addressUrl` (as
// addressUrl() gives it): the last component of its path, decoded, a
// trailing "/" ignored; "Document" without an address or when the component
// is empty. Made safe by safeFileName().
DocumentName documentName(const std::optional<std::string>& addressUrl);

// `name` as one safe path component: "Document" for "", ".", "..", or a
// name that holds "/" or NUL; a name longer than kMaxNameBytes is cut to
// that many bytes (at a character boundary), keeping an extension of up to
// 32 bytes.
std::string safeFileName(std::string name);

// A URL as it may be logged: escapes removed, then the query and fragment
// cut off (pre-authenticated links carry their secrets there), control
// characters written as \xNN.
std::string logSafeUrl(std::string_view url);

// Any text as it may be logged: control characters written as \xNN.
std::string logSafeText(std::string_view text);

}  // namespace OpenRequest

using OpenRequest::logSafeUrl;

}  // namespace veltrix
