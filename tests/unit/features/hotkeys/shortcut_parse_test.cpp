/*
 * Feeds texts to parse_shortcut and compares either the modifier mask and X keysym it yields or
 * the exact error message. The accepted table fixes the aliases, the free order of parts and the
 * tolerance for case and blanks. The refused table fixes which message each kind of mistake gets.
 */
#include <gtest/gtest.h>

#include "features/hotkeys/shortcut.h"

using namespace pelko::hotkeys;

namespace {
// Function keys have consecutive keysyms starting at F1, so F(9) is 0xffbe + 8 = 0xffc6.
constexpr std::uint32_t F(unsigned n) { return 0xffbe + n - 1; }
}  // namespace

TEST(ShortcutParse, AcceptedCombinations) {
  struct Case {
    const char* text;
    std::uint8_t modifiers;
    std::uint32_t key;
  };
  // Letters give the lower-case keysym with or without Shift, which is only a bit in the mask. Num
  // and Numpad are the same prefix: Num5 is 0xffb0 + 5. The key may also stand before its
  // modifiers, as in "F1+Shift+Alt".
  const Case cases[] = {
      {"Alt+F9", kAlt, F(9)},
      {"F9", 0, F(9)},
      {"Alt+F10", kAlt, F(10)},
      {"Alt+F8", kAlt, F(8)},
      {"  alt + f10 ", kAlt, F(10)},
      {"CommandOrControl+Shift+S", kControl | kShift, 's'},
      {"CmdOrCtrl+s", kControl, 's'},
      {"ctrl+KeyA", kControl, 'a'},
      {"Control+z", kControl, 'z'},
      {"Super+Digit1", kSuper, '1'},
      {"META+0", kSuper, '0'},
      {"F1+Shift+Alt", kShift | kAlt, F(1)},
      {"F24", 0, F(24)},
      {"Num5", 0, 0xffb5},
      {"Numpad0", 0, 0xffb0},
      {"NumpadAdd", 0, 0xffab},
      {"PageDown", 0, 0xff56},
      {"ArrowUp", 0, 0xff52},
      {"Delete", 0, 0xffff},
      {"Escape", 0, 0xff1b},
      {"Space", 0, 0x20},
      {"Shift+/", kShift, 0x2f},
      {"Ctrl+-", kControl, 0x2d},
      {"MediaPlayPause", 0, 0x1008ff14},
      {"AudioVolumeUp", 0, 0x1008ff13},
      {"PrintScreen", 0, 0xff61},
  };
  for (const auto& c : cases) {
    auto s = parse_shortcut(c.text);
    // Stops the test on a refusal, because the next lines dereference the result.
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_EQ(s->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(s->key, c.key) << c.text;
  }
}

TEST(ShortcutParse, RefusedCombinationsSayWhy) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Numbers are matched strictly: F0, F25 and the zero-padded F09 are unknown, and a numpad key
  // takes one digit. Hyper is no modifier, so it is read as a key and reported as unknown before
  // F1 could count as a second one. Messages quote the part as typed, as with the second "alt".
  const Case cases[] = {
      {"", "the combination is empty"},
      {"   ", "the combination is empty"},
      {"Alt+", "a key name is missing next to a \"+\""},
      {"+F9", "a key name is missing next to a \"+\""},
      {"Alt++F9", "a key name is missing next to a \"+\""},
      {"Alt+ +F9", "a key name is missing next to a \"+\""},
      {"Alt+Shift", "there is no key besides the modifiers"},
      {"A+B", "more than one key: \"A\" and \"B\""},
      {"Alt+alt+F1", "the modifier \"alt\" is given twice"},
      {"Hyper+F1", "unknown key \"Hyper\""},
      {"F25", "unknown key \"F25\""},
      {"F0", "unknown key \"F0\""},
      {"F09", "unknown key \"F09\""},
      {"Num10", "unknown key \"Num10\""},
      {"KeyAB", "unknown key \"KeyAB\""},
      {"Alt+é", "unknown key \"é\""},
  };
  for (const auto& c : cases) {
    auto s = parse_shortcut(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error(), c.error) << c.text;
  }
}
