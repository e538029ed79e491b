/*
 * A sidecar's text becomes a ClipMeta in stages: a size limit, a cheap scan of its shape, the JSON
 * parse with a watch for repeated keys, then a typed read of each field. The scan has to come
 * before the parse, since it bounds what the parse can cost. Object and array forms share the same
 * field reader, and the first failure is returned in place of a partly filled result.
 */
#include "features/clips/clip_meta.h"

#include "base/json.h"

#include <array>
#include <limits>
#include <set>

namespace pelko::clips {

using json::Json;

namespace {

// The order is part of the format: a position here is both the index read_field switches on and
// the place of the value in the array form. Reordering one without the other would put values in
// the wrong fields.
constexpr std::array<std::string_view, 9> kKeys = {"target", "kind",  "process",      "width",      "height",
                                                   "fps",    "codec", "durationSecs", "createdAtMs"};

std::expected<void, std::string> read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(std::string("expected a string"));
  out = v.get<std::string>();
  return {};
}

// Integers only: a value written with a fraction or exponent parses as a float.
std::expected<void, std::string> read_u64(const Json& v, std::uint64_t max, std::uint64_t& out) {
  std::uint64_t n;
  // Values above the signed 64-bit maximum fit only the unsigned form, so that form is tried
  // first.
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return std::unexpected(std::string("expected a non-negative integer"));
  }
  if (n > max) return std::unexpected(std::string("integer out of range"));
  out = n;
  return {};
}

std::expected<void, std::string> read_u32(const Json& v, std::uint32_t& out) {
  std::uint64_t n;
  // The limit refuses 4294967296 instead of letting the cast below wrap it to 0. The local is read
  // only on success.
  auto r = read_u64(v, std::numeric_limits<std::uint32_t>::max(), n);
  if (r) out = static_cast<std::uint32_t>(n);
  return r;
}

std::expected<void, std::string> read_field(std::size_t index, const Json& v, ClipMeta& m) {
  switch (index) {
    case 0: return read_text(v, m.target);
    case 1: return read_text(v, m.kind);
    case 2: return read_text(v, m.process);
    case 3: return read_u32(v, m.width);
    case 4: return read_u32(v, m.height);
    case 5: return read_u32(v, m.fps);
    case 6: return read_text(v, m.codec);
    case 7:
      if (!v.is_number()) return std::unexpected(std::string("expected a number"));
      // Whole numbers are accepted too, and the sign is not checked; the listing ignores a
      // duration that is not positive.
      m.duration_secs = v.get<double>();
      return {};
    default: return read_u64(v, std::numeric_limits<std::uint64_t>::max(), m.created_at_ms);
  }
}

// One pass over the text before the parser sees it: the parser's object insert
// searches the keys one by one, and its callback mode rescans a container's elements
// at the end of each child, so a crafted file of many keys or elements would cost
// the listing seconds.
std::expected<void, std::string> check_shape(std::string_view text) {
  std::size_t keys = 0, elements = 0;
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    // Punctuation inside strings must not count, so a title such as "a:b,{c" adds nothing. The
    // escape flag keeps \" from ending the string early.
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case ':': ++keys; break;
      case ',': ++elements; break;
      case '{':
      case '[':
        // Sixteen open containers pass and the seventeenth is refused at once. Whether brackets
        // match is left to the parser.
        if (++depth > kMaxSidecarDepth) return std::unexpected(std::string("nested too deeply"));
        ++elements;
        break;
      case '}':
      case ']': --depth; break;
      default: break;
    }
  }
  // Colons stand for keys; commas plus opening brackets stand for values. {"a":[1,2]} gives 1 key
  // and 3 elements, and a plain nine-key sidecar gives 9 of each.
  if (keys > kMaxSidecarKeys) return std::unexpected(std::string("too many keys"));
  if (elements > kMaxSidecarElements) return std::unexpected(std::string("too many values"));
  return {};
}

}  // namespace

std::expected<ClipMeta, std::string> parse_clip_meta(std::string_view text) {
  if (text.size() > kMaxSidecarBytes) return std::unexpected(std::string("too large for a sidecar"));
  if (auto shape = check_shape(text); !shape) return std::unexpected(shape.error());
  // The DOM keeps only the last of repeated keys, so repeats are caught while parsing.
  bool repeated = false;
  std::set<std::string> seen;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 means keys of the outermost object, so repeats inside a nested value are not
    // refused. Keys arrive decoded, so one spelled with escapes still matches its plain spelling.
    if (depth == 1 && event == Json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second)
      repeated = true;
    // Returning true keeps the value; the callback only observes.
    return true;
  };
  // With exceptions off, a syntax error yields a discarded value, which must be tested before any
  // other use.
  Json doc = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  if (repeated && doc.is_object()) return std::unexpected(std::string("a key is given twice"));

  ClipMeta meta;
  if (doc.is_array()) {
    // Positions carry the meaning here, so extra values are refused, whereas the object form
    // ignores unknown keys.
    if (doc.size() != kKeys.size()) return std::unexpected(std::string("expected nine values"));
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (auto r = read_field(i, doc[i], meta); !r) return std::unexpected(r.error());
    }
    return meta;
  }
  if (!doc.is_object()) return std::unexpected(std::string("expected an object"));
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto it = doc.find(std::string(kKeys[i]));
    if (it == doc.end()) return std::unexpected("missing field " + std::string(kKeys[i]));
    if (auto r = read_field(i, *it, meta); !r) return std::unexpected(std::string(kKeys[i]) + ": " + r.error());
  }
  return meta;
}

}  // namespace pelko::clips
