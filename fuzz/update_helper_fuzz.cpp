// The update helper's arguments and standard input, as a caller that pkexec
// lets run it as root may send them: the input's last byte says how many
// NUL-separated arguments lead it, the rest is standard input. Whatever the
// bytes, a request is either refused with a reason or holds exactly what
// the helper checks before it reads the archive; base64 reads one text per
// byte string; a line read from the input is bounded and holds no break;
// nothing beyond the input is read.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "release/signature.h"
#include "release/update_helper.h"

namespace {

using veltrix::fuzz::check;
namespace release = veltrix::release;

void checkArguments(const std::vector<std::string>& args) {
  std::string refusal;
  const auto admin = release::parseAdminRequest(args, &refusal);
  check(admin.has_value() == refusal.empty());
  if (admin) {
    check(args.size() == 4);
    check(admin->sha256.size() == 64 && admin->sha256.find_first_not_of("0123456789abcdef") == std::string::npos);
    check(admin->size > 0 && admin->size <= release::kMaxArchiveBytes);
    check(std::to_string(admin->size) == args[2]);
    check(admin->signature.size() == release::kSignatureBytes);
    check(release::base64Encode(admin->signature) == args[3]);
  }
  const auto user = release::parseUserRequest(args);
  if (user) {
    check(args.size() >= 9);
    check(user->pid > 0);
    check(user->restartArguments.size() == args.size() - 9);
    check(!user->archive.empty() && !user->tree.empty());
  }
  for (const auto& arg : args) {
    if (const auto bytes = release::base64Decode(arg)) check(release::base64Encode(*bytes) == arg);
    const std::string shown = release::shown(arg);
    check(shown.size() == arg.size());
    for (const char c : shown) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }
}

void checkInput(std::string_view input) {
  const int fd = ::memfd_create("stdin", MFD_CLOEXEC);
  if (fd < 0) return;
  std::string_view rest = input;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  ::lseek(fd, 0, SEEK_SET);
  const auto line = release::readLine(fd, 64, deadline);
  if (line) {
    check(line->size() <= 64 && line->find('\n') == std::string::npos);
    check(input.substr(0, line->size()) == *line);
  }
  ::lseek(fd, 0, SEEK_SET);
  std::string whole(input.size() + 1, '\0');
  check(release::readExactly(fd, whole.data(), input.size(), deadline));
  check(std::string_view(whole.data(), input.size()) == input);
  ::lseek(fd, 0, SEEK_SET);
  check(!release::readExactly(fd, whole.data(), input.size() + 1, deadline));
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  veltrix::fuzz::FuzzInput input(data, size);
  const std::size_t count = input.takeByte() % 16;
  std::string_view rest = input.rest();
  std::vector<std::string> args;
  while (args.size() < count && !rest.empty()) {
    const std::size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  checkArguments(args);
  checkInput(rest);
  return 0;
}
