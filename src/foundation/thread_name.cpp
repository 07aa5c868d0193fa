/*
 * Sets, reads and builds thread names within the kernel's limit. Both nameThisThread() and
 * numberedThreadName() shorten through cut(), so a numbered name already fits when it is set.
 */
#include "foundation/thread_name.h"

#include <pthread.h>

#include <utility>

namespace veltrix {
namespace {

constexpr std::size_t kMaxNameBytes = 15;

std::string cut(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return std::string(name);
  std::size_t end = limit;
  // Back off to the start of a UTF-8 sequence.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

}  // namespace

// pthread_setname_np() refuses a name that is too long instead of shortening it, hence the cut.
void nameThisThread(std::string_view name) { pthread_setname_np(pthread_self(), cut(name, kMaxNameBytes).c_str()); }

std::string thisThreadName() {
  char buffer[kMaxNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

// The suffix takes its room first and the base gets the rest. "temp-file-io-pool" with 1 leaves 13
// bytes, "temp-file-io-"; the trailing hyphen is dropped, giving "temp-file-io-1".
std::string numberedThreadName(std::string_view base, unsigned index) {
  const std::string suffix = "-" + std::to_string(index);
  if (suffix.size() >= kMaxNameBytes) return cut(suffix, kMaxNameBytes);
  std::string head = cut(base, kMaxNameBytes - suffix.size());
  while (!head.empty() && head.back() == '-') head.pop_back();
  return head + suffix;
}

// The caller must join or detach the result. An exception that leaves `work` ends the process.
std::thread startNamedThread(std::string name, std::function<void()> work) {
  return std::thread([name = std::move(name), work = std::move(work)] {
    nameThisThread(name);
    work();
  });
}

}  // namespace veltrix
