// profiles.json and ".pcprofile" texts through their readers, and arbitrary bytes
// through the profile name rules (UTF-8 and Unicode properties). What a reader
// accepts must read back the same from its own written form.
#include "features/profiles/profile_file.h"
#include "features/profiles/profiles.h"
#include "rpc/settings.h"
#include "tests/fuzz/fuzz_check.h"

using namespace pelko;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);

  if (auto store = profiles::parse_profile_store(text)) {
    auto written = profiles::serialize_profile_store(*store);
    auto again = profiles::parse_profile_store(written);
    PELKO_FUZZ_CHECK(again, again ? written : again.error());
    PELKO_FUZZ_CHECK(profiles::serialize_profile_store(*again) == written, written);
    auto listing = profiles::collect_profile_listing("", *store);
    PELKO_FUZZ_CHECK(listing.names.size() == store->size(), written);
    (void)rpc::serialize_profile_listing(listing);
  }

  if (auto file = profiles::parse_profile_file(text)) {
    auto written = profiles::serialize_profile_file(*file);
    auto again = profiles::parse_profile_file(written);
    PELKO_FUZZ_CHECK(again, again ? written : again.error());
    PELKO_FUZZ_CHECK(profiles::serialize_profile_file(*again) == written, written);
    (void)profiles::default_profile_file_name(file->name);
  }

  if (auto name = profiles::check_profile_name(text)) {
    PELKO_FUZZ_CHECK(!name->empty() && name->size() <= profiles::kMaxProfileNameBytes, *name);
    auto trimmed = profiles::check_profile_name(*name);
    PELKO_FUZZ_CHECK(trimmed && *trimmed == *name, *name);
  }
  auto file_name = profiles::default_profile_file_name(text);
  PELKO_FUZZ_CHECK(file_name.ends_with(".pcprofile") && file_name.find('/') == std::string::npos, file_name);
  return 0;
}
