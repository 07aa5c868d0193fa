/*
 * Builds the process identity from what the kernel reports under /proc/self, so callers need not
 * pass argc and argv.
 */
#include "shell/this_process.h"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/globals.h"

namespace veltrix {
namespace {

std::vector<std::string> processArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < all.size()) {
    // Each argument ends with a NUL: "a\0--b\0" gives "a" and "--b". An empty argument stays as an
    // empty string.
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

}  // namespace

ProcessIdentity readThisProcessIdentity() {
  auto identity = ProcessIdentity::over(processEnvironment(), Globals::parseProfile(processArguments()));
  identity.installTreeProblem.clear();
  identity.installTree = InstallTree::locate("/proc/self/exe", &identity.installTreeProblem);
  std::error_code ec;
  // With the error_code overload a failed read leaves the path empty instead of throwing.
  identity.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  return identity;
}

}  // namespace veltrix
