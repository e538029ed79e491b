/*
 * Reads numbers out of parsed JSON as u32 or float and builds the messages for values that do not
 * fit. A value of the wrong kind gets "invalid type", an integer outside u32's range "invalid
 * value"; both describe what was found through unexpected_text.
 */
#include "base/json_read.h"

#include "base/text.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace pelko::json {

std::string unexpected_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    // The program's own layout keeps the fraction visible: 1.0 reads "floating point `1.0`", not
    // "1".
    case Json::value_t::number_float: return fmt::format("floating point `{}`", json::f64_to_json(v.get<double>()));
    case Json::value_t::string:
      return "string " + text::quoted(v.get_ref<const std::string&>(), text::Quoting::Message);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unit value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_text(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected_text(found), expected);
}

std::expected<std::uint32_t, std::string> json_to_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(invalid_value(v, "u32"));
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(invalid_value(v, "u32"));
    return static_cast<std::uint32_t>(n);
  }
  // Floats end here even when whole, so 5.0 is refused as a type error.
  return std::unexpected(invalid_type(v, "u32"));
}

std::expected<float, std::string> json_number_to_f32(const Json& v) {
  // Unsigned has to be tested first: is_number_integer() is true for unsigned values too, and
  // reading 18446744073709551615 as int64 would give -1.
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  if (v.is_number_float()) {
    // Converting a double beyond float's range is undefined in C++; round as IEEE
    // does instead: up to half a unit above the largest float gives it, more gives ±inf.
    double d = v.get<double>();
    constexpr double kMax = std::numeric_limits<float>::max();
    // Neighbouring floats just below the maximum are 2^104 apart, so 2^103 is half a step. A value
    // exactly on that limit rounds to infinity, hence the >= below.
    constexpr double kOverflow = kMax + 0x1p103;
    if (std::fabs(d) >= kOverflow) return static_cast<float>(std::copysign(HUGE_VAL, d));
    // 3.4028235e38 as a double lies slightly above the largest float but below the limit, so it
    // becomes that float.
    if (std::fabs(d) > kMax) return static_cast<float>(std::copysign(kMax, d));
    return static_cast<float>(d);
  }
  return std::unexpected(invalid_type(v, "f32"));
}

}  // namespace pelko::json
