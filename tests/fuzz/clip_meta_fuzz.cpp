// A clip's ".json" sidecar as list_clips reads it from the clip folder.
#include "features/clips/clip_meta.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)pelko::clips::parse_clip_meta(pelko::fuzz::as_text(data, size));
  return 0;
}
