/*
 * Each reader looks its key up through find(), checks the stored JSON type and only then converts,
 * so a value of the wrong type is never handed to a conversion that would throw. Absence comes out
 * as an empty optional, as the caller's fallback or, for a port, as 0.
 */
#include "pagecmd/page_arguments.h"

#include <cmath>
#include <limits>

namespace veltrix::PageArguments {
namespace {

// The result points into `args` and is valid only while that value lives unchanged. A key holding
// JSON null gives a non-null pointer, which the callers' type checks then turn down.
const nlohmann::json* find(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) {
    return nullptr;
  }
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::optional<double> number(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* value = find(args, key);
  if (value == nullptr || !value->is_number()) {
    return std::nullopt;
  }
  return value->get<double>();
}

// Booleans are tested first because number() refuses them: true gives 1.0, 2.5 gives 2.5, and the
// text "1" gives the fallback.
double numberOrBoolean(const nlohmann::json& args, std::string_view key, double fallback) {
  const nlohmann::json* value = find(args, key);
  if (value != nullptr && value->is_boolean()) {
    return value->get<bool>() ? 1.0 : 0.0;
  }
  return number(args, key).value_or(fallback);
}

std::optional<std::string> text(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* value = find(args, key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return value->get<std::string>();
}

// An empty string from the page is kept; the fallback replaces only a missing or non-text value.
std::string text(const nlohmann::json& args, std::string_view key, std::string fallback) {
  auto value = text(args, key);
  return value ? std::move(*value) : std::move(fallback);
}

std::optional<bool> boolean(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* value = find(args, key);
  if (value == nullptr || !value->is_boolean()) {
    return std::nullopt;
  }
  return value->get<bool>();
}

std::int64_t port(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* value = find(args, key);
  if (value == nullptr) {
    return 0;
  }
  // The library's is_number_integer() is also true for unsigned values, so the second test keeps
  // those for the next branch, where they are range-checked.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    return value->get<std::int64_t>();
  }
  if (value->is_number_unsigned()) {
    const auto unsignedValue = value->get<std::uint64_t>();
    return unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(unsignedValue);
  }
  if (!value->is_number_float()) {
    return 0;
  }
  const double real = std::trunc(value->get<double>());
  // -2^63 is representable; 2^63 and above are not.
  constexpr double kLimit = 9223372036854775808.0;
  // Converting a double outside the target range is undefined behaviour, so the check precedes the
  // cast. 8080.9 has become 8080 by now; 70000 and negative numbers pass, as no port range is
  // applied here.
  if (!std::isfinite(real) || real < -kLimit || real >= kLimit) {
    return 0;
  }
  return static_cast<std::int64_t>(real);
}

}  // namespace veltrix::PageArguments
