// JSON bodies of the server: a text is accepted only within its size and
// depth bounds, and only when it is JSON.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

#include "foundation/bounded_json.h"
#include "fuzz_input.h"

namespace {

using veltrix::fuzz::check;

int depthOf(const nlohmann::json& root) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [value, depth] = stack.back();
    stack.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *value) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  veltrix::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.takeByte();
  const std::string_view text = input.rest();
  const veltrix::JsonLimits limits{static_cast<std::size_t>(mode) * 16, mode % 8};

  const auto result = veltrix::parseBoundedJson(text, limits);
  if (result) {
    check(text.size() <= limits.maxBytes);
    check(depthOf(*result.value) <= limits.maxDepth);
    check(nlohmann::json::accept(text));
  } else {
    check(result.status == 400 || result.status == 413);
    check(!result.error.empty());
  }
  return 0;
}
