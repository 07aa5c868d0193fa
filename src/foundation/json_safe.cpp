/*
 * Converts native values and in-memory JSON into JSON that holds only what the text format can
 * express. The two value() overloads walk their input recursively and build a new result, leaving
 * the input untouched; the AnyValue one hands embedded JSON to the other. Both send floating-point
 * numbers through number(), and dates become text through iso8601().
 */
#include "foundation/json_safe.h"

#include <cmath>
#include <cstdio>
#include <type_traits>

namespace veltrix::JSONSafe {

namespace {

nlohmann::json number(double d) { return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr); }

}  // namespace

nlohmann::json value(const AnyValue& any) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AnyValue::Dictionary>) {
          // Starting from an explicit object makes an empty dictionary come out as {}; a
          // default-constructed value would be null. The arrays below do the same to give [].
          nlohmann::json object = nlohmann::json::object();
          for (const auto& [key, member] : v) object[key] = value(member);
          return object;
        } else if constexpr (std::is_same_v<T, AnyValue::Array>) {
          nlohmann::json array = nlohmann::json::array();
          for (const auto& element : v) array.push_back(value(element));
          return array;
        } else if constexpr (std::is_same_v<T, AnyValue::Date>) {
          return iso8601(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return number(v);
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
          // The argument is already JSON, so this picks the other overload, which cleans nested
          // numbers and binary data.
          return value(v);
        } else if constexpr (std::is_same_v<T, AnyValue::Foreign>) {
          return nullptr;
        } else {
          return v;  // null, booleans, integers and text
        }
      },
      any.storage());
}

nlohmann::json value(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& [key, member] : json.items()) object[key] = value(member);
      return object;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::json array = nlohmann::json::array();
      for (const auto& element : json) array.push_back(value(element));
      return array;
    }
    case nlohmann::json::value_t::number_float:
      return number(json.get<double>());
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      return nullptr;
    // Text, booleans, integers and null have nothing to replace and are copied.
    default:
      return json;
  }
}

std::string iso8601(AnyValue::Date date) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970. Half a millisecond before the epoch becomes
  // -1 ms, the day becomes 1969-12-31 and the remainder 86399999 ms, which prints as 23:59:59.999.
  // Truncating towards zero would give a negative time of day for earlier dates.
  const auto ms = floor<milliseconds>(date);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> time{ms - day};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

}  // namespace veltrix::JSONSafe
