/*
 * Turns the text of a key combination into modifier bits plus one X keysym, or into an error
 * message for the user. parse_shortcut cuts the text at each "+", trims and lower-cases the piece,
 * then tries it as a modifier and after that as a key. The helpers keep no state and report an
 * unknown name as nullopt, so the wording of errors stays in parse_shortcut. Matching is exact on
 * lower-case names, which is why lowering must come before either lookup.
 */
#include "features/hotkeys/shortcut.h"

#include <array>
#include <optional>
#include <utility>

namespace pelko::hotkeys {
namespace {

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's characters, not a copy; blank-only input gives an empty
// view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, so the outcome doesn't depend on the locale and other bytes pass
// through as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::uint8_t> modifier_named(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 8> kModifiers{{
      {"shift", kShift},
      {"control", kControl},
      {"ctrl", kControl},
      {"commandorcontrol", kControl},
      {"cmdorctrl", kControl},
      {"alt", kAlt},
      {"super", kSuper},
      {"meta", kSuper},
  }};
  for (const auto& [n, bit] : kModifiers)
    if (n == name) return bit;
  return std::nullopt;
}

// Names of the keys that are not a plain letter, digit or function key, with
// the browser's key-code spellings beside the short ones.
struct NamedKey {
  std::string_view name;
  std::uint32_t keysym;
};
// Entries must be in lower case, since key_named compares them with lowered text. Spellings that
// share a keysym parse to equal shortcuts.
constexpr NamedKey kNamedKeys[] = {
    {"up", 0xff52},
    {"arrowup", 0xff52},
    {"down", 0xff54},
    {"arrowdown", 0xff54},
    {"left", 0xff51},
    {"arrowleft", 0xff51},
    {"right", 0xff53},
    {"arrowright", 0xff53},
    {"home", 0xff50},
    {"end", 0xff57},
    {"pageup", 0xff55},
    {"pagedown", 0xff56},
    {"insert", 0xff63},
    {"delete", 0xffff},
    {"del", 0xffff},
    {"backspace", 0xff08},
    {"enter", 0xff0d},
    {"return", 0xff0d},
    {"tab", 0xff09},
    {"escape", 0xff1b},
    {"esc", 0xff1b},
    {"space", 0x20},
    {"printscreen", 0xff61},
    {"pause", 0xff13},
    {"scrolllock", 0xff14},
    {"numadd", 0xffab},
    {"numpadadd", 0xffab},
    {"numsub", 0xffad},
    {"numsubtract", 0xffad},
    {"numpadsubtract", 0xffad},
    {"nummult", 0xffaa},
    {"nummultiply", 0xffaa},
    {"numpadmultiply", 0xffaa},
    {"numdiv", 0xffaf},
    {"numdivide", 0xffaf},
    {"numpaddivide", 0xffaf},
    {"numdec", 0xffae},
    {"numdecimal", 0xffae},
    {"numpaddecimal", 0xffae},
    {"numenter", 0xff8d},
    {"numpadenter", 0xff8d},
    {"-", 0x2d},
    {"minus", 0x2d},
    {"=", 0x3d},
    {"equal", 0x3d},
    {"[", 0x5b},
    {"bracketleft", 0x5b},
    {"]", 0x5d},
    {"bracketright", 0x5d},
    {"\\", 0x5c},
    {"backslash", 0x5c},
    {";", 0x3b},
    {"semicolon", 0x3b},
    {"'", 0x27},
    {"quote", 0x27},
    {",", 0x2c},
    {"comma", 0x2c},
    {".", 0x2e},
    {"period", 0x2e},
    {"/", 0x2f},
    {"slash", 0x2f},
    {"`", 0x60},
    {"backquote", 0x60},
    {"mediaplaypause", 0x1008ff14},
    {"mediastop", 0x1008ff15},
    {"mediatracknext", 0x1008ff17},
    {"medianexttrack", 0x1008ff17},
    {"mediatrackprevious", 0x1008ff16},
    {"mediaprevioustrack", 0x1008ff16},
    {"audiovolumeup", 0x1008ff13},
    {"volumeup", 0x1008ff13},
    {"audiovolumedown", 0x1008ff11},
    {"volumedown", 0x1008ff11},
    {"audiovolumemute", 0x1008ff12},
    {"volumemute", 0x1008ff12},
};

// Reads a decimal number that makes up the whole rest of the name: with prefix "f" and max 24,
// "f12" gives 12, while "f", "f05", "f1x" and "f25" give nullopt.
std::optional<unsigned> number_after(std::string_view name, std::string_view prefix, unsigned max) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  // Two digits at most also keeps the sum below from overflowing.
  if (digits.empty() || digits.size() > 2 || (digits.front() == '0' && digits.size() > 1)) return std::nullopt;
  unsigned n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

std::optional<std::uint32_t> key_named(std::string_view name) {
  auto letter_or_digit = [](std::string_view s) -> std::optional<std::uint32_t> {
    // For these characters the keysym equals the ASCII code, so "a" gives 0x61.
    if (s.size() == 1 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= '0' && s[0] <= '9')))
      return static_cast<std::uint32_t>(s[0]);
    return std::nullopt;
  };
  if (auto k = letter_or_digit(name)) return k;
  if (name.starts_with("key") && name.size() == 4 && name[3] >= 'a' && name[3] <= 'z')
    return letter_or_digit(name.substr(3));
  if (name.starts_with("digit") && name.size() == 6 && name[5] >= '0' && name[5] <= '9')
    return letter_or_digit(name.substr(5));
  // Function keysyms are consecutive from F1, so "f24" gives 0xffbe + 23 = 0xffd5. "f0" passes
  // number_after, hence the lower bound here.
  if (auto f = number_after(name, "f", 24); f && *f >= 1) return 0xffbe + (*f - 1);
  // "num5" and "numpad5" both give 0xffb5. Names such as "numadd" fail the digit test and go on to
  // the table.
  for (std::string_view prefix : {"numpad", "num"})
    if (auto n = number_after(name, prefix, 9)) return 0xffb0 + *n;
  for (const auto& k : kNamedKeys)
    if (k.name == name) return k.keysym;
  return std::nullopt;
}

}  // namespace

std::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
  if (trim(text).empty()) return std::unexpected(std::string("the combination is empty"));
  Shortcut shortcut;
  // Views the caller's text rather than the per-piece lowered string, so it outlives the loop pass
  // and quotes the user's own spelling.
  std::optional<std::string_view> key_part;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    std::string_view part =
        trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    // Catches "ctrl+", "+a" and "ctrl++a". "+" is always a separator, so it can't name a key
    // itself.
    if (part.empty()) return std::unexpected(std::string("a key name is missing next to a \"+\""));
    std::string name = lower(part);
    if (auto bit = modifier_named(name)) {
      // Compares bits, not spellings: "Ctrl+Control+A" is refused too.
      if (shortcut.modifiers & *bit)
        return std::unexpected("the modifier \"" + std::string(part) + "\" is given twice");
      shortcut.modifiers |= *bit;
    } else if (auto key = key_named(name)) {
      if (key_part)
        return std::unexpected("more than one key: \"" + std::string(*key_part) + "\" and \"" + std::string(part) +
                               "\"");
      key_part = part;
      shortcut.key = *key;
    } else {
      return std::unexpected("unknown key \"" + std::string(part) + "\"");
    }
    if (plus == std::string_view::npos) break;
    // After a trailing "+" this equals the text's length, where substr still works and yields the
    // empty piece refused above.
    start = plus + 1;
  }
  if (!key_part) return std::unexpected(std::string("there is no key besides the modifiers"));
  // "Ctrl+Shift+A" arrives here with modifiers 2 | 1 = 3 and key 0x61.
  return shortcut;
}

}  // namespace pelko::hotkeys
