#pragma once

#include <concepts>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/private_files.h"

namespace veltrix {

// Loads and saves one value type as a JSON file. `T` converts to and from
// nlohmann::json through its to_json/from_json functions; from_json decides
// which fields are required (throwing for a missing one makes load() fall
// back to the default).
//
// Neither operation throws, logs or reports a failure. Both may be called
// from any thread; two saves to one path race and the last replace wins whole.
template <class T>
class ConfigFile {
 public:
  // The decoded file, or makeDefault() when the file cannot be read or does
  // not decode into a T. The default is built only when it is needed.
  template <std::invocable MakeDefault>
    requires std::convertible_to<std::invoke_result_t<MakeDefault>, T>
  static T load(const std::filesystem::path& path, MakeDefault&& makeDefault) {
    try {
      std::ifstream in(path, std::ios::binary);
      if (in) {
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.bad()) return nlohmann::json::parse(text).template get<T>();
      }
    } catch (...) {
      // Unreadable, not JSON or not a T: the default stands in.
    }
    return std::forward<MakeDefault>(makeDefault)();
  }

  // Writes `value` as pretty-printed JSON with its object keys in ascending
  // order, creating the parent folders (mode 0700) first. The file is
  // replaced atomically with a private (0600) one; on any failure the old
  // file stays as it was.
  static void save(const T& value, const std::filesystem::path& path) {
    std::string text;
    try {
      // nlohmann::json keeps object keys sorted.
      nlohmann::json json = value;
      text = json.dump(2);
    } catch (...) {
      return;
    }
    text += '\n';
    if (!createPrivateDirectories(path.parent_path().empty() ? "." : path.parent_path())) return;
    replaceFileAtomically(path, text);
  }
};

}  // namespace veltrix
