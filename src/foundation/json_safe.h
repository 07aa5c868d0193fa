#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrix {

// A value of any kind that native code may hand over as an event payload,
// including kinds that JSON has no form for (dates, and "foreign" values
// such as sets, raw data or dictionaries keyed by something other than text).
// JSONSafe::value() turns it into JSON.
class AnyValue {
 public:
  using Date = std::chrono::system_clock::time_point;
  using Array = std::vector<AnyValue>;
  // Text keys, in the order given; a later duplicate key wins.
  using Dictionary = std::vector<std::pair<std::string, AnyValue>>;
  // A value of a kind JSON cannot carry; `kind` names it for debugging.
  struct Foreign {
    std::string kind;
  };
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Date, Array,
                               Dictionary, nlohmann::json, Foreign>;

  AnyValue() : storage_(nullptr) {}
  AnyValue(std::nullptr_t) : storage_(nullptr) {}
  AnyValue(bool b) : storage_(b) {}
  template <std::signed_integral I>
  AnyValue(I i) : storage_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  AnyValue(U u) : storage_(static_cast<std::uint64_t>(u)) {}
  AnyValue(double d) : storage_(d) {}
  AnyValue(std::string s) : storage_(std::move(s)) {}
  AnyValue(std::string_view s) : storage_(std::string(s)) {}
  AnyValue(const char* s) : storage_(std::string(s)) {}
  AnyValue(Date d) : storage_(d) {}
  AnyValue(Array a) : storage_(std::move(a)) {}
  AnyValue(Dictionary d) : storage_(std::move(d)) {}
  AnyValue(nlohmann::json j) : storage_(std::move(j)) {}
  AnyValue(Foreign f) : storage_(std::move(f)) {}

  const Storage& storage() const { return storage_; }

 private:
  Storage storage_;
};

// Makes any value safe for the JSON writer. Stateless; callable from any
// thread.
namespace JSONSafe {

// Text, booleans, null and finite numbers stay as they are; dictionaries and
// arrays keep their shape with each member made safe; a date becomes its
// ISO 8601 text in UTC with milliseconds ("2024-05-01T12:30:45.123Z"); a
// non-finite number and anything foreign become null.
nlohmann::json value(const AnyValue& any);

// The same rules over JSON built in code, which may hold non-finite numbers
// or binary data: those become null, everything else stays.
nlohmann::json value(const nlohmann::json& json);

// "yyyy-MM-ddTHH:mm:ss.SSSZ" in UTC, the milliseconds truncated.
std::string iso8601(AnyValue::Date date);

}  // namespace JSONSafe
}  // namespace veltrix
