/*
 * Looks up one setting in a JSON file that is searched for along a list of folders. The
 * environment gives the folders, the product name gives the file name, and the parsed object is
 * searched for the key and its value turned into text. No state is kept between calls, and a file
 * that fails to open or parse ends in "none" rather than an exception.
 */
#include "foundation/reg_config.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "foundation/globals.h"

namespace veltrix::RegConfig {
namespace fs = std::filesystem;

namespace {

// Shortest decimal text that reads back as the same number, never in
// exponent form ("1.5", "30", "100000000000000000000").
std::string decimalText(double number) {
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones need over 320 places after it. 400 characters hold both, with sign.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buffer, end);
}

std::optional<nlohmann::json> loadSuite(const std::vector<fs::path>& folders) {
  const std::string fileName = suiteName() + ".json";
  for (const auto& folder : folders) {
    const fs::path file = folder / "veltrix" / fileName;
    std::error_code ec;
    // An error while checking counts as "not there" and the search goes on. Once a file is found
    // the search ends with it, so a broken file hides those in later folders.
    if (!fs::exists(file, ec)) continue;
    try {
      std::ifstream in(file, std::ios::binary);
      if (!in) return std::nullopt;
      auto suite = nlohmann::json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (!suite.is_object()) return std::nullopt;
      return suite;
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string suiteName() {
  std::string name = "com.veltrix.";
  for (char c : Globals::getProductName()) {
    if (c != ' ') name += c;
  }
  return name;
}

std::vector<fs::path> configFolders(const EnvironmentLookup& env) {
  std::vector<fs::path> folders;
  if (auto list = env("XDG_CONFIG_DIRS")) {
    size_t start = 0;
    // With "/a::b:/c" the empty entry and the relative "b" are dropped, leaving "/a" and "/c". The
    // last entry sets start to size + 1, which ends the loop.
    while (start <= list->size()) {
      size_t end = list->find(':', start);
      if (end == std::string::npos) end = list->size();
      fs::path folder(list->substr(start, end - start));
      if (folder.is_absolute()) folders.push_back(folder);
      start = end + 1;
    }
  }
  if (folders.empty()) folders.emplace_back("/etc/xdg");
  return folders;
}

std::optional<std::string> valueIn(const std::vector<fs::path>& folders, const std::string& key) {
  auto suite = loadSuite(folders);
  if (!suite) return std::nullopt;
  auto it = suite->find(key);
  if (it == suite->end()) return std::nullopt;
  std::string text;
  if (it->is_string()) {
    text = it->get<std::string>();
  } else if (it->is_number_unsigned()) {
    // Tested before the signed case, because is_number_integer() is true for unsigned numbers too
    // and int64_t cannot hold those above 2^63 - 1.
    text = std::to_string(it->get<std::uint64_t>());
  } else if (it->is_number_integer()) {
    text = std::to_string(it->get<std::int64_t>());
  } else if (it->is_number_float()) {
    text = decimalText(it->get<double>());
  }
  // Booleans, null, arrays and objects matched no branch above and leave the text empty, so they
  // end here as absent.
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace veltrix::RegConfig
