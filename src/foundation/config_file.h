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
  // not decode into a T. The default is built only when it is needed. With
  // `text`, the file's bytes as read when it decoded, else nothing.
  template <std::invocable MakeDefault>
    requires std::convertible_to<std::invoke_result_t<MakeDefault>, T>
  static T load(const std::filesystem::path& path, MakeDefault&& makeDefault, std::string* text = nullptr) {
    if (text != nullptr) text->clear();
    try {
      std::ifstream in(path, std::ios::binary);
      if (in) {
        std::string read{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.bad()) {
          T value = nlohmann::json::parse(read).template get<T>();
          if (text != nullptr) *text = std::move(read);
          return value;
        }
      }
    } catch (...) {
      // Unreadable, not JSON or not a T: the default stands in.
    }
    return std::forward<MakeDefault>(makeDefault)();
  }

  // The file's text for `value`: pretty-printed JSON with its object keys in
  // ascending order and a final newline; empty when `value` does not encode.
  static std::string render(const T& value) {
    try {
      // nlohmann::json keeps object keys sorted.
      nlohmann::json json = value;
      return json.dump(2) + '\n';
    } catch (...) {
      return {};
    }
  }

  // Replaces the file at `path` with `text` atomically, with a private
  // (0600) file, creating the parent folders (mode 0700) first; on any
  // failure the old file stays as it was. Whether it was replaced.
  static bool write(const std::string& text, const std::filesystem::path& path) {
    if (text.empty()) return false;
    if (!createPrivateDirectories(path.parent_path().empty() ? "." : path.parent_path())) return false;
    return replaceFileAtomically(path, text);
  }

  // Writes `value` as render() makes it, as write() does.
  static void save(const T& value, const std::filesystem::path& path) { write(render(value), path); }
};

}  // namespace veltrix
