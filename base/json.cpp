/*
 * Turns JSON values into the program's text forms and parses outside text under a depth limit. The
 * compact and pretty writers share one recursive walk that appends to a single string; they differ
 * in the indent they pass. The field writers add members straight to a caller's buffer without
 * building a Json value, so the caller supplies the braces and one `first` flag per object.
 */
#include "base/json.h"

#include "base/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace pelko::json {

void write_json_string(std::string& out, std::string_view value) {
  text::append_quoted(out, value, text::Quoting::Json);
}

namespace {

// Lays out the shortest digits of `value` (as std::to_chars scientific gives them).
template <typename F>
std::string layout_float(F value) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  // signbit, unlike a test for value < 0, also catches -0.0, which has to keep its sign.
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) return out + "0.0";
  char buf[64];
  // The overload for F yields the shortest digits for that type: 0.1f gives "1e-01", while the
  // same value widened to double would give many more digits.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int e = 0;
  // from_chars accepts a minus but no plus, so a '+' is stepped over: "1e+20" is read from the 2,
  // "1e-07" from the minus.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), e);
  const int n = static_cast<int>(digits.size());
  // The value is d.ddd times ten to the power e. Exponents -6 to 12 are written out in full,
  // others with an exponent: 1e12 gives "1000000000000.0", 1e13 gives "1e+13".
  if (e < -6 || e > 12) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    out += std::to_string(e < 0 ? -e : e);
  } else if (e < 0) {
    out += "0.";
    // 0.05 has digits "5" and e = -2, so one zero goes between the point and the 5.
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += digits;
  } else if (n > e + 1) {
    // 12.5 has digits "125" and e = 1: two digits go before the point and the rest after it.
    out.append(digits, 0, static_cast<std::size_t>(e + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(e + 1), std::string::npos);
  } else {
    out += digits;
    // 1500 has digits "15" and e = 3, so two zeros fill up the whole part. The ".0" keeps the text
    // readable as a float when it is parsed again.
    out.append(static_cast<std::size_t>(e + 1 - n), '0');
    out += ".0";
  }
  return out;
}

// A negative indent selects the compact form. Recursion goes one level per nested array or object,
// so the depth of the value bounds the stack used.
void write_value(std::string& out, const Json& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += f64_to_json(v.get<double>()); break;
    case Json::value_t::string: write_json_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out.push_back('[');
      if (v.empty()) {
        out.push_back(']');
        break;
      }
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_value(out, item, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      if (v.empty()) {
        out.push_back('}');
        break;
      }
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_json_string(out, it.key());
        out += indent < 0 ? ":" : ": ";
        write_value(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

}  // namespace

std::expected<Json, TextRefusal> parse_bounded(std::string_view text) {
  bool too_deep = false;
  // Depth is that of the enclosing value: 0 for the outermost array or object.
  auto guard = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    // Depths 0 to 127 pass, so 128 nested levels are accepted and the 129th is refused.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      too_deep = true;
      return false;  // discarded: nothing below is kept
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), guard, false);
  // Returning false from the guard drops a value without making the parse fail, so the flag has to
  // be tested, and first: text that is both too deep and malformed reports TooDeep.
  if (too_deep) return std::unexpected(TextRefusal::TooDeep);
  if (value.is_discarded()) return std::unexpected(TextRefusal::NotJson);
  return value;
}

std::string f32_to_json(float value) { return layout_float(value); }
std::string f64_to_json(double value) { return layout_float(value); }

Json f32_value(float value) {
  if (!std::isfinite(value)) return Json(static_cast<double>(value));
  char buf[32];
  // Going through the float's shortest text gives the double nearest to that decimal: 0.1f becomes
  // "0.1" and then the double 0.1. A plain cast would carry the float's rounding error into the
  // output.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return Json(d);
}

std::string to_compact(const Json& value) {
  std::string out;
  write_value(out, value, -1, 0);
  return out;
}

std::string to_pretty(const Json& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

// `first` must be true before an object's first member and is then shared by all its field calls.
// Repeated keys are not detected.
static void field_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  write_json_string(out, key);
  out.push_back(':');
}

void write_string_field(std::string& out, bool& first, std::string_view key, std::string_view value) {
  field_key(out, first, key);
  write_json_string(out, value);
}
void write_u32_field(std::string& out, bool& first, std::string_view key, std::uint32_t value) {
  field_key(out, first, key);
  out += std::to_string(value);
}
void write_bool_field(std::string& out, bool& first, std::string_view key, bool value) {
  field_key(out, first, key);
  out += value ? "true" : "false";
}
void write_f32_field(std::string& out, bool& first, std::string_view key, float value) {
  field_key(out, first, key);
  out += f32_to_json(value);
}

}  // namespace pelko::json
