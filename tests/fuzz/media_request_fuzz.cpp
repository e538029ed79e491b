// The media door's request pieces that are reachable as functions: the Range
// header against a file size, and the request target's encoded path. The request
// head itself is parsed inside host/media_server.cpp and is not reachable here.
//
// Input: eight bytes of file size (little-endian), the Range header value up to
// the first line feed, then the encoded path (as after "/<token>/").
#include "host/asset_paths.h"
#include "tests/fuzz/fuzz_check.h"

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <variant>

using namespace pelko;

namespace {

void check_range(std::string_view header, std::uint64_t size) {
  auto answer = host::parse_range(header, size);
  if (auto* r = std::get_if<host::ByteRange>(&answer)) {
    auto where = fmt::format("\"{}\" of {} bytes gave {}-{}", header, size, r->first, r->last);
    PELKO_FUZZ_CHECK(r->first <= r->last && r->last < size, where);
  } else if (std::holds_alternative<host::Unsatisfiable>(answer)) {
    PELKO_FUZZ_CHECK(header.starts_with("bytes="), header);
  }
}

void check_path(std::string_view encoded) {
  auto path = host::decode_asset_path(encoded);
  if (path) {
    const auto& text = path->native();
    PELKO_FUZZ_CHECK(path->is_absolute() && text.find('\0') == std::string::npos, text);
    auto again = host::decode_asset_path(host::percent_encode(text));
    PELKO_FUZZ_CHECK(again && *again == *path, text);
    PELKO_FUZZ_CHECK(!host::media_type_for(*path).empty(), text);
  }
  (void)host::asset_uri_path(encoded);  // the image door's whole URI
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t file_size = 0;
  std::memcpy(&file_size, data, 8);
  auto rest = fuzz::as_text(data + 8, size - 8);
  auto line_end = rest.find('\n');
  auto header = rest.substr(0, line_end);
  check_range(header, file_size);
  check_range(header, 0);
  check_range(header, 1);
  if (line_end != std::string_view::npos) check_path(rest.substr(line_end + 1));
  return 0;
}
