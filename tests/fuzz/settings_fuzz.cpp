// settings.json text through the strict reader. A record it accepts must survive
// its own file form unchanged, and the parsed-value reader (set_settings'
// argument) must accept the same document and read the same record.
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

  auto value = json::Json::parse(text, nullptr, false);
  PELKO_FUZZ_CHECK(!value.is_discarded(), text);
  auto from_value = settings::read_settings_value(value);
  PELKO_FUZZ_CHECK(from_value, from_value ? compact : from_value.error());
  PELKO_FUZZ_CHECK(settings::serialize_settings(*from_value) == compact, compact);
  return 0;
}
