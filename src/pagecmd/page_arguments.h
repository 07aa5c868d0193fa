#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// How page commands read their arguments. An argument counts only when it
// has the expected JSON type; a missing one, or one of another type, is
// absent. Pure functions; `args` is the command's argument object (any other
// JSON value holds no arguments).
namespace veltrix::PageArguments {

// A value the page posted as a number (integer or floating point). Booleans
// are not numbers here.
std::optional<double> number(const nlohmann::json& args, std::string_view key);
// A number, or a Boolean as 0 or 1; `fallback` otherwise.
double numberOrBoolean(const nlohmann::json& args, std::string_view key, double fallback);
std::optional<std::string> text(const nlohmann::json& args, std::string_view key);
std::string text(const nlohmann::json& args, std::string_view key, std::string fallback);
std::optional<bool> boolean(const nlohmann::json& args, std::string_view key);

// A port number: an integral number as it stands, a fractional one truncated
// toward zero; 0 for anything that is not a finite number within the signed
// 64-bit range, and when absent.
std::int64_t port(const nlohmann::json& args, std::string_view key);

}  // namespace veltrix::PageArguments
