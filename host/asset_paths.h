#pragma once
// How the page names files for the asset protocol's two doors, and what both
// doors share: the path decoding, the byte-range rule and the media types.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pelko::host {

inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageOrigin = "app://localhost";
inline constexpr std::string_view kAssetScheme = "pelko-asset";
inline constexpr std::string_view kAssetPrefix = "pelko-asset://localhost/";

// "%2Fhome%2Fa%20b.mp4" (one percent-encoded component, query and fragment
// ignored) to an absolute path. Nothing for relative paths, bad escapes and NULs.
std::optional<std::filesystem::path> decode_asset_path(std::string_view encoded);
std::string percent_encode(std::string_view bytes);

// The file a pelko-asset:// URI names, before the scope check.
std::optional<std::filesystem::path> asset_uri_path(std::string_view uri);

struct WholeFile {};
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
struct Unsatisfiable {};
using RangeAnswer = std::variant<WholeFile, ByteRange, Unsatisfiable>;

// One "bytes=" range of a file of `size` bytes. Malformed headers and several
// ranges are answered with the whole file, as HTTP allows.
RangeAnswer parse_range(std::string_view header, std::uint64_t size);

// Content type by file extension; "application/octet-stream" when unknown.
std::string_view media_type_for(const std::filesystem::path& file);

}  // namespace pelko::host
