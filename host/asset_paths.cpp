/*
 * Maps the page's asset URIs to absolute paths and works out which bytes and media type to answer
 * with. asset_uri_path strips the prefix and leaves the rest to decode_asset_path, while
 * parse_range turns a header and a file size into one of three answers. The functions keep no
 * state and do not touch the file system, so whether a file exists or may be served is for the
 * caller to decide.
 */
#include "host/asset_paths.h"

#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cctype>

namespace pelko::host {

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::filesystem::path> decode_asset_path(std::string_view encoded) {
  // Cut before decoding, so an escaped "%3F" stays part of the file name.
  encoded = encoded.substr(0, encoded.find_first_of("?#"));
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      // Both digits must be present: "%2" at the end is refused.
      if (i + 2 >= encoded.size()) return std::nullopt;
      int hi = hex_value(encoded[i + 1]), lo = hex_value(encoded[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Checked after decoding, to catch "%00" too; a NUL would cut the path short in system calls.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  std::filesystem::path p(out);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up index kHex correctly: 0xC3 gives "%C3". A "/" is escaped
  // as well, which keeps a whole path in one component.
  for (unsigned char c : bytes) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::filesystem::path> asset_uri_path(std::string_view uri) {
  if (!uri.starts_with(kAssetPrefix)) return std::nullopt;
  return decode_asset_path(uri.substr(kAssetPrefix.size()));
}

// Accepts digits only: signs, spaces, trailing text and values beyond 64 bits give nothing.
static std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// For 1000 bytes, "bytes=200-" gives 200 to 999, "bytes=-300" gives 700 to 999, "bytes=900-5000"
// is cut to 900 to 999, and "bytes=1000-" is unsatisfiable.
RangeAnswer parse_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return WholeFile{};
  auto spec = header.substr(kUnit.size());
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  if (spec.find(',') != std::string_view::npos) return WholeFile{};
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return WholeFile{};
  auto first_text = spec.substr(0, dash), last_text = spec.substr(dash + 1);
  if (first_text.empty()) {  // suffix: the last N bytes
    auto n = parse_u64(last_text);
    if (!n) return WholeFile{};
    if (*n == 0 || size == 0) return Unsatisfiable{};
    return ByteRange{size - std::min(*n, size), size - 1};
  }
  auto first = parse_u64(first_text);
  if (!first) return WholeFile{};
  // Avoids wrapping below zero for an empty file, which the check on `first` then reports as
  // unsatisfiable.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto l = parse_u64(last_text);
    if (!l || *l < *first) return WholeFile{};
    last = std::min(*l, last);
  }
  if (*first >= size) return Unsatisfiable{};
  return ByteRange{*first, last};
}

std::string_view media_type_for(const std::filesystem::path& file) {
  // Lowercased, so ".MP4" matches. The dot is included, and a file named just ".mp4" counts as
  // having no extension.
  const std::string ext = text::ascii_lower(file.extension().native());
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".mp4", "video/mp4"},        {".m4v", "video/mp4"},         {".mov", "video/quicktime"}, {".webm", "video/webm"},
      {".mkv", "video/x-matroska"}, {".mp3", "audio/mpeg"},        {".m4a", "audio/mp4"},       {".aac", "audio/aac"},
      {".wav", "audio/wav"},        {".ogg", "audio/ogg"},         {".opus", "audio/ogg"},      {".flac", "audio/flac"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},       {".png", "image/png"},       {".webp", "image/webp"},
      {".gif", "image/gif"},        {".json", "application/json"},
  };
  for (const auto& e : kTypes)
    if (e.ext == ext) return e.type;
  return "application/octet-stream";
}

}  // namespace pelko::host
