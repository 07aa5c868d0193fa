#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace veltrix {

// A page of the user's own that sends the browser on to an address, so that
// the address itself never goes on a command line: every user can read a
// process's command line (/proc/<pid>/cmdline), and an authorize address
// carries the sign-in's state. The browser is started with the page's
// file:// URI instead.
//
// The page lives in a folder private to the user, with mode 0600, until its
// owner goes: it then removes the file. Any thread; one owner.
class ScopedHandoffPage {
 public:
  // Writes the page into `folder`, which must be the user's own (mode 0700),
  // under a fresh name. Its only text is `linkText`, a link to `url` for a
  // browser that does not move on by itself. None when the file could not
  // be written; then `problem`, when given, says why in a sentence for the
  // log (never the address).
  static std::unique_ptr<ScopedHandoffPage> create(const std::filesystem::path& folder, const std::string& url,
                                                   const std::string& linkText, std::string* problem = nullptr);

  ~ScopedHandoffPage();
  ScopedHandoffPage(const ScopedHandoffPage&) = delete;
  ScopedHandoffPage& operator=(const ScopedHandoffPage&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // "file://" and the page's path.
  std::string uri() const;

 private:
  explicit ScopedHandoffPage(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace veltrix
