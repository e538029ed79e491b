// Hotkey texts from settings and the page. Letter case never changes the meaning
// of a combination, so the input with its ASCII letters' case swapped must parse
// to the same shortcut or be refused as well.
#include "features/hotkeys/shortcut.h"
#include "tests/fuzz/fuzz_check.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = pelko::fuzz::as_text(data, size);
  auto parsed = pelko::hotkeys::parse_shortcut(text);
  std::string swapped(text);
  for (char& c : swapped) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  auto other = pelko::hotkeys::parse_shortcut(swapped);
  PELKO_FUZZ_CHECK(parsed.has_value() == other.has_value(), text);
  if (parsed) PELKO_FUZZ_CHECK(*parsed == *other, text);
  return 0;
}
