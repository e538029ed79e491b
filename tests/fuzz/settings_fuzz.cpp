// settings.json text through the strict reader. A record it accepts must survive
// its own file form unchanged, and the parsed-value reader (set_settings'
// argument) must accept the same document and read the same record. (The file
// reader leaves UTF-8 to whoever read the file; the bridge's parser checks it.)
#include "base/text.h"
#include "features/settings/settings_json.h"
#include "tests/fuzz/fuzz_check.h"

using namespace pelko;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto record = settings::parse_settings(text);
  if (!record) return 0;

  auto compact = settings::serialize_settings(*record);
  auto again = settings::parse_settings(settings::serialize_settings_pretty(*record));
  PELKO_FUZZ_CHECK(again, again ? compact : again.error());
  PELKO_FUZZ_CHECK(settings::serialize_settings(*again) == compact, compact);

  if (!text::is_valid_utf8(text)) return 0;
  auto value = json::Json::parse(text, nullptr, false);
  PELKO_FUZZ_CHECK(!value.is_discarded(), text);
  auto from_value = settings::read_settings_value(value);
  PELKO_FUZZ_CHECK(from_value, from_value ? compact : from_value.error());
  // Compared as values: "-0" reads as -0.0 from a file but as the integer 0
  // through nlohmann's parser, and both are the same volume.
  auto a = json::Json::parse(settings::serialize_settings(*from_value)), b = json::Json::parse(compact);
  PELKO_FUZZ_CHECK(a == b, compact);
  return 0;
}
