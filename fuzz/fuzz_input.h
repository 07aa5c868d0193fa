#pragma once

// Splits one fuzzer input into the pieces a target needs, the way libFuzzer's
// FuzzedDataProvider does, without depending on its header (the replay build
// may use another compiler).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace veltrix::fuzz {

// Ends the run as a crash, which the fuzzer reports with its input, when a
// property the target checks does not hold.
inline void check(bool condition) {
  if (!condition) __builtin_trap();
}

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t remaining() const { return size_; }

  // One byte from the end, 0 when nothing is left.
  std::uint8_t takeByte() {
    if (size_ == 0) return 0;
    return data_[--size_];
  }

  // The rest, from the front.
  std::string_view rest() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace veltrix::fuzz
