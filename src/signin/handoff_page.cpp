/*
 * Writes a small HTML page to a freshly named file and ties that file's life to an object.
 * create() gives the path to the object before filling the file, so a later failure removes the
 * file through the destructor. The owner must keep the object until the browser has read the page.
 */
#include "signin/handoff_page.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrix {

namespace {

// Quotes are escaped too, so an address cannot end the attribute it stands in; "?a=1&b=2" becomes
// "?a=1&amp;b=2".
std::string escaped(const std::string& text) {
  g_autofree char* escaped = g_markup_escape_text(text.c_str(), -1);
  return escaped;
}

// The refresh goes on at once, with no referrer; the link is for a browser
// that refuses refreshes. No script, so that nothing is run from the file.
std::string pageText(const std::string& url, const std::string& linkText) {
  const std::string target = escaped(url);
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + target + "\"><title>" + escaped(linkText) +
         "</title></head><body><p><a href=\"" + target + "\" rel=\"noreferrer\">" + escaped(linkText) +
         "</a></p></body></html>\n";
}

// write() may take only a part: if 200 of 300 bytes go, the next round sends the 100 from offset
// 200.
bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::unique_ptr<ScopedHandoffPage> ScopedHandoffPage::create(const std::filesystem::path& folder,
                                                             const std::string& url, const std::string& linkText,
                                                             std::string* problem) {
  // mkostemps creates the file new (never through a link) with mode 0600.
  std::string name = (folder / "sign-in-XXXXXX.html").string();
  // The 5 is the length of ".html", which must stay behind the replaced X's.
  const int fd = ::mkostemps(name.data(), 5, O_CLOEXEC);
  if (fd < 0) {
    if (problem != nullptr) *problem = "cannot create a page in " + folder.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  auto page = std::unique_ptr<ScopedHandoffPage>(new ScopedHandoffPage(name));
  const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, pageText(url, linkText));
  // Saved because close() may change errno.
  const int writeErrno = errno;
  if (::close(fd) != 0 || !written) {
    if (problem != nullptr) *problem = "cannot write " + name + ": " + std::strerror(written ? errno : writeErrno);
    return nullptr;
  }
  return page;
}

ScopedHandoffPage::~ScopedHandoffPage() { ::unlink(path_.c_str()); }

std::string ScopedHandoffPage::uri() const {
  g_autofree char* uri = g_filename_to_uri(path_.c_str(), nullptr, nullptr);
  return uri != nullptr ? uri : std::string();
}

}  // namespace veltrix
