/*
 * Pins down the settings text format from both sides: what the writers produce and what the two
 * readers accept or refuse. `parse_settings` reads text and reports a line and column, while
 * `settings_arg` reads an already parsed command argument and wraps its reason in the command's
 * refusal. Fixed documents and tables cover the exact forms and messages, and a seeded random
 * round trip then feeds the indented writer to the text reader and the compact writer to the
 * argument reader.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <random>

#include "features/settings/settings_json.h"
#include "rpc/settings.h"
#include "temp_home.h"

using namespace pelko;
using settings::Settings;

namespace {

// Compared byte for byte, so the indent of two spaces, the key order, `[]` on one line, `1.0` for
// a whole volume and the lack of a final newline are all part of the format. `clipDirectory` is
// empty because the comparison runs without HOME.
const char* const kDefaultDocument = R"({
  "clipDirectory": "",
  "fps": 60,
  "bitrateMbps": 30,
  "codec": "h264",
  "replaySeconds": 60,
  "captureHeight": 0,
  "captureCursor": false,
  "recordHotkey": "Alt+F9",
  "showHotkey": "Alt+F10",
  "saveClipHotkey": "F9",
  "toggleBufferHotkey": "Alt+F8",
  "replayTargetId": "",
  "soundCues": true,
  "autostartReplay": false,
  "activeProfile": "Default",
  "audio": {
    "enabled": true,
    "sampleRate": 48000,
    "channels": 2,
    "bitrateKbps": 192,
    "sources": [
      {
        "id": "desktop",
        "label": "Desktop audio",
        "volume": 1.0,
        "muted": false
      }
    ],
    "presets": []
  }
})";

// Derives the compact form from the indented one by dropping spaces and newlines outside strings:
// `"label": "Desktop audio"` becomes `"label":"Desktop audio"`, with the space inside the text
// kept.
std::string without_layout(std::string_view pretty) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (in_string) {
      out.push_back(c);
      // The character after a backslash is copied unseen, so an escaped quote does not end the
      // string. This relies on well-formed JSON, where a backslash is never the last character.
      if (c == '\\')
        out.push_back(pretty[++i]);
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '\n' || c == ' ') continue;
    out.push_back(c);
  }
  return out;
}

class SettingsJson : public test_support::TempHome {};

}  // namespace

TEST_F(SettingsJson, DefaultRecordWithoutHomeIsTheDocumentByteForByte) {
  // Removes the one default that depends on the machine, the clip folder, so that the expected
  // text can be a constant.
  unset_home();
  const Settings d = settings::default_settings();
  EXPECT_EQ(settings::serialize_settings_pretty(d), kDefaultDocument);
  EXPECT_EQ(settings::serialize_settings(d), without_layout(kDefaultDocument));
}

// HOME is looked up on each call and not remembered: once it points to `other`, the next default
// lies below that folder.
TEST_F(SettingsJson, DefaultClipDirectoryFollowsHomeAtEachCall) {
  EXPECT_EQ(settings::default_settings().clip_directory, default_clip_text());
  ::setenv("HOME", (root / "other").c_str(), 1);
  EXPECT_EQ(settings::default_settings().clip_directory, (root / "other" / "Videos" / "Pelko Clips").string());
}

TEST(SettingsFloats, VolumesAreWrittenInTheirShortestForm) {
  // The digits are the fewest that read back as the same float, so 0.1f gives `0.1` and not the
  // longer digits of its value as a double. Whole numbers keep `.0`, negative zero keeps its sign,
  // and very small or large values switch to an exponent: 0.000001 is still written out, 1e-7 is
  // not.
  const std::vector<std::pair<float, std::string>> cases = {
      {1.0f, "1.0"},   {0.5f, "0.5"},     {0.1f, "0.1"},   {0.000001f, "0.000001"}, {1e-7f, "1e-7"}, {3e38f, "3e+38"},
      {-0.0f, "-0.0"}, {100.0f, "100.0"}, {1.25f, "1.25"}, {1.5e13f, "1.5e+13"},    {0.05f, "0.05"},
  };
  for (const auto& [value, text] : cases) {
    Settings s;
    s.audio.sources = {{"mic", "Microphone", value, true}};
    const std::string compact = settings::serialize_settings(s);
    // The key before and the comma after the number pin both of its ends; otherwise `0.1` would
    // also be found in `0.12`.
    EXPECT_NE(compact.find("\"volume\":" + text + ",\"muted\":true"), std::string::npos) << text << " in " << compact;
  }
}

TEST(SettingsTexts, ControlsQuotesAndBackslashesAreEscapedOthersKept) {
  Settings s;
  s.codec =
      "a\"b\\c\td\x01"
      "e\xC3\xA9/\x7F";
  const std::string compact = settings::serialize_settings(s);
  EXPECT_NE(compact.find(R"("codec":"a\"b\\c\td\u0001e)"
                         "\xC3\xA9/\x7F\""),
            std::string::npos)
      << compact;
}

TEST_F(SettingsJson, TextReaderAcceptsWhatThePartialFormsMean) {
  auto empty_object = settings::parse_settings("{}");
  // A record may also be written as an array of values in field order. Missing values take their
  // defaults, so an empty array means the same as an empty object.
  auto empty_array = settings::parse_settings(" [ ] \n");
  ASSERT_TRUE(empty_object && empty_array);
  EXPECT_EQ(settings::serialize_settings(*empty_object), settings::serialize_settings(settings::default_settings()));
  EXPECT_EQ(settings::serialize_settings(*empty_array), settings::serialize_settings(settings::default_settings()));

  // An absent `audio` keeps its default desktop source, and an unknown key is skipped whatever is
  // nested in it, then left out on writing.
  auto fps = settings::parse_settings(R"({"fps": 30, "theme": {"deep": [1, 2.5, null]}})");
  ASSERT_TRUE(fps) << fps.error();
  EXPECT_EQ(fps->fps, 30u);
  ASSERT_EQ(fps->audio.sources.size(), 1u);
  EXPECT_EQ(fps->audio.sources[0].id, "desktop");
  EXPECT_EQ(settings::serialize_settings(*fps).find("theme"), std::string::npos);

  // A list that is present but empty replaces the default source, while its absent neighbours
  // still get their defaults.
  auto no_sources = settings::parse_settings(R"({"audio": {"sources": []}})");
  ASSERT_TRUE(no_sources);
  EXPECT_TRUE(no_sources->audio.sources.empty());
  EXPECT_EQ(no_sources->audio.sample_rate, 48000u);
  EXPECT_TRUE(no_sources->audio.enabled);

  // Sources can be arrays as well, in the order id, label, volume, muted, and a whole number is
  // accepted as a volume.
  auto array_source = settings::parse_settings(R"({"audio": {"sources": [["desktop", "Desktop audio", 1, false]]}})");
  ASSERT_TRUE(array_source) << array_source.error();
  EXPECT_EQ(array_source->audio.sources[0].volume, 1.0f);

  auto escaped = settings::parse_settings(R"({"codec": "\u00e9\ud83c\udfae\u0041\/\b\f"})");
  ASSERT_TRUE(escaped) << escaped.error();
  EXPECT_EQ(escaped->codec,
            "\xC3\xA9\xF0\x9F\x8E\xAE"
            "A/\b\f");

  // The codec is plain text to the reader, neither checked against a list nor changed in case.
  // 4294967295 is the largest value a u32 holds.
  auto upper = settings::parse_settings(R"({"codec": "HEVC", "fps": 4294967295})");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->codec, "HEVC");
  EXPECT_EQ(upper->fps, 4294967295u);
  EXPECT_NE(settings::serialize_settings(*upper).find("\"codec\":\"HEVC\""), std::string::npos);
}

// Both readers, one table: the text reader's reasons end with a place, the
// argument reader's are wrapped in the command's refusal.
TEST_F(SettingsJson, ReadersRefuseWithTheirExactReasons) {
  // An empty `arg_reason` makes the loop skip the argument reader for that row.
  struct Case {
    std::string text;
    std::string text_reason;  // parse_settings
    std::string arg_reason;   // settings_arg, after the refusal prefix; "" when the text is no JSON
  };
  // One value short. The reader notices at the closing bracket: 23 characters come before this
  // array and it is 31 long, which gives column 54.
  const std::string source3 = R"(["desktop", "Desktop audio", 1])";
  // Columns count from 1. A wrong value is reported where it starts, as in `{"fps": -1}` at column
  // 9, and a missing field at the closing brace. For an overlong array the text reader stops at
  // the first extra element, while the argument reader knows the full length and names it. The
  // nested case fails at column 138, the 128th bracket: with the outer object that is the 129th
  // level, so the depth limit holds even inside an ignored key.
  const std::vector<Case> cases = {
      {R"({"fps": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 9",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"fps": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 9",
       "invalid value: integer `-1`, expected u32"},
      {R"({"fps": 60.0})", "invalid type: floating point `60.0`, expected u32 at line 1 column 9",
       "invalid type: floating point `60.0`, expected u32"},
      {R"({"fps": 6e1})", "invalid type: floating point `60.0`, expected u32 at line 1 column 9",
       "invalid type: floating point `60.0`, expected u32"},
      {R"({"fps": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u32 at line 1 column 9", ""},
      {R"({"fps": "60"})", "invalid type: string \"60\", expected u32 at line 1 column 9",
       "invalid type: string \"60\", expected u32"},
      {R"({"codec": null})", "invalid type: null, expected a string at line 1 column 11",
       "invalid type: null, expected a string"},
      {R"({"soundCues": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 15",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"fps": 1, "fps": 2})", "duplicate field `fps` at line 1 column 12", ""},
      {R"({"audio": {"sources": [{"id": "mic", "label": "Mic", "volume": 1}]}})",
       "missing field `muted` at line 1 column 65", "missing field `muted`"},
      {R"({"audio": {"presets": [{"sources": []}]}})", "missing field `name` at line 1 column 38",
       "missing field `name`"},
      {R"({"audio": {"sources": [{"id": "a", "label": "b", "volume": "1", "muted": false}]}})",
       "invalid type: string \"1\", expected f32 at line 1 column 60", "invalid type: string \"1\", expected f32"},
      {R"({"audio": {"sources": [{"id": "a", "label": "b", "volume": null, "muted": false}]}})",
       "invalid type: null, expected f32 at line 1 column 60", "invalid type: null, expected f32"},
      {R"({"audio": {"sources": [{"id": "a", "label": "b", "volume": 1e39, "muted": false}]}})",
       "invalid value: floating point `1e+39`, expected f32 at line 1 column 60",
       "invalid value: floating point `1e+39`, expected f32"},
      {R"({"audio": {"sources": [)" + source3 + "]}}",
       "invalid length 3, expected struct AudioSource with 4 elements at line 1 column 54",
       "invalid length 3, expected struct AudioSource with 4 elements"},
      {R"({"audio": {"sources": [["a", "b", 1, false, 5]]}})", "trailing characters at line 1 column 45",
       "invalid length 5, expected fewer elements in array"},
      {R"({"audio": {"sources": {}}})", "invalid type: map, expected a sequence at line 1 column 23",
       "invalid type: map, expected a sequence"},
      {R"({"audio": 5})", "invalid type: integer `5`, expected struct AudioSettings at line 1 column 11",
       "invalid type: integer `5`, expected struct AudioSettings"},
      {"null", "invalid type: null, expected struct Settings at line 1 column 1",
       "invalid type: null, expected struct Settings"},
      {R"("x")", "invalid type: string \"x\", expected struct Settings at line 1 column 1",
       "invalid type: string \"x\", expected struct Settings"},
      {"[\"\", 60, 30, \"h264\", 60, 0, false, \"\", \"\", \"\", \"\", \"\", true, false, \"\", {}, 1]",
       "trailing characters at line 1 column 77", "invalid length 17, expected fewer elements in array"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1", ""},
      {"{} x", "trailing characters at line 1 column 4", ""},
      {"{\"theme\": " + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded at line 1 column 138", ""},
      {"{\"fps\": 1,}", "trailing comma at line 1 column 11", ""},
      {"{\"codec\": \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13",
       ""},
      {R"({"codec": "\udc00"})", "lone leading surrogate in hex escape at line 1 column 18", ""},
      {"{\"fps\": 01}", "invalid number at line 1 column 10", ""},
      {"{\"fps\": 1 /* no */}", "expected `,` or `}` at line 1 column 11", ""},
      {"{\n  \"fps\":\n  true\n}", "invalid type: boolean `true`, expected u32 at line 3 column 3",
       "invalid type: boolean `true`, expected u32"},
  };
  for (const auto& c : cases) {
    auto text = settings::parse_settings(c.text);
    ASSERT_FALSE(text) << c.text;
    EXPECT_EQ(text.error(), c.text_reason) << c.text;
    if (c.arg_reason.empty()) continue;
    invocation::Invocation inv;
    inv.command = "set_settings";
    // The argument reader is handed a parsed tree, which carries no positions, so its reasons have
    // no line or column.
    inv.args = json::Json{{"settings", json::Json::parse(c.text)}};
    auto arg = rpc::settings_arg(inv, "settings");
    ASSERT_FALSE(arg) << c.text;
    EXPECT_EQ(arg.error(), "invalid args `settings` for command `set_settings`: " + c.arg_reason) << c.text;
  }
}

TEST(SettingsArg, RefusesMissingKeyAndBytesPayload) {
  invocation::Invocation inv;
  // `settings_arg` receives no command name of its own; the one in its refusals comes from here.
  inv.command = "set_settings";
  inv.args = json::Json::object();
  EXPECT_EQ(rpc::settings_arg(inv, "settings").error(),
            "invalid args `settings` for command `set_settings`: command set_settings missing required key settings");
  // Arguments may also arrive as raw bytes, which have no keys to look up, so this gets a reason
  // of its own and not the one for a missing key.
  inv.args = invocation::RawBytes{1, 2};
  EXPECT_EQ(rpc::settings_arg(inv, "settings").error(),
            "invalid args `settings` for command `set_settings`: command set_settings expected a value for key "
            "settings but the IPC call used a bytes payload");
}

TEST(SettingsArg, VolumeTakesAnyNumber) {
  invocation::Invocation inv;
  inv.command = "set_settings";
  // Volumes are not limited to the range 0 to 1: 2 and -1 come back unchanged. All three values
  // are exact in a float, so plain equality is enough.
  inv.args = json::Json::parse(R"({"settings": {"audio": {"sources": [
      {"id": "a", "label": "", "volume": 2, "muted": false},
      {"id": "b", "label": "", "volume": -1, "muted": false},
      {"id": "c", "label": "", "volume": 0.25, "muted": false}]}}})");
  auto s = rpc::settings_arg(inv, "settings");
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->audio.sources.size(), 3u);
  EXPECT_EQ(s->audio.sources[0].volume, 2.0f);
  EXPECT_EQ(s->audio.sources[1].volume, -1.0f);
  EXPECT_EQ(s->audio.sources[2].volume, 0.25f);
}

// Every record the writers produce reads back to the same record and text.
TEST(SettingsRoundTrip, WriteReadWriteKeepsEveryField) {
  // A fixed seed gives the same records on every run, so a failing round can be repeated. Taking
  // remainders of the raw output keeps it that way across standard libraries, whose distributions
  // may differ.
  std::mt19937 rng(7);
  // `max` counts pieces, not bytes. Each piece is a whole character of one to four bytes, so the
  // result is always valid UTF-8, and an empty text is possible too.
  auto text = [&](std::size_t max) {
    static const std::vector<std::string> pieces = {
        "a",    "Z", " ", "\"", "\\", "\t", "\n", "\x01", "\x1f", "/", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xAE",
        "\x7F", "+"};
    std::string s;
    for (std::size_t n = rng() % (max + 1); n > 0; --n) s += pieces[rng() % pieces.size()];
    return s;
  };
  // Random bits reach every kind of float, including negative zero and the tiniest values.
  // Infinities and NaN are drawn again because JSON has no number for them; they fill 1 of 256
  // exponent patterns, so the loop ends quickly.
  auto volume = [&] {
    for (;;) {
      std::uint32_t bits = static_cast<std::uint32_t>(rng());
      float f;
      std::memcpy(&f, &bits, sizeof f);
      if (std::isfinite(f)) return f;
    }
  };
  auto sources = [&] {
    std::vector<audio::AudioSource> out;
    // Zero to three sources. Braces evaluate their items from left to right, so the random draws
    // happen in the same order with every compiler.
    for (std::size_t n = rng() % 4; n > 0; --n) out.push_back({text(6), text(6), volume(), rng() % 2 == 0});
    return out;
  };
  for (int round = 0; round < 200; ++round) {
    Settings s;
    s.clip_directory = text(10);
    s.fps = static_cast<std::uint32_t>(rng());
    s.bitrate_mbps = static_cast<std::uint32_t>(rng());
    s.codec = text(4);
    // Both ends of the u32 range are set on purpose, as random draws would hardly ever hit them.
    s.replay_seconds = round == 0 ? 0u : 4294967295u;
    s.capture_height = static_cast<std::uint32_t>(rng());
    s.capture_cursor = rng() % 2;
    s.record_hotkey = text(5);
    s.show_hotkey = text(5);
    s.save_clip_hotkey = text(5);
    s.toggle_buffer_hotkey = text(5);
    s.replay_target_id = text(5);
    s.sound_cues = rng() % 2;
    s.autostart_replay = rng() % 2;
    s.active_profile = text(8);
    s.audio.enabled = rng() % 2;
    s.audio.sample_rate = static_cast<std::uint32_t>(rng());
    s.audio.channels = static_cast<std::uint32_t>(rng());
    s.audio.bitrate_kbps = static_cast<std::uint32_t>(rng());
    s.audio.sources = sources();
    for (std::size_t n = rng() % 3; n > 0; --n) s.audio.presets.push_back({text(6), sources()});

    const std::string pretty = settings::serialize_settings_pretty(s);
    auto back = settings::parse_settings(pretty);
    ASSERT_TRUE(back) << back.error() << "\n" << pretty;
    // Comparing the rewritten text covers every field the writer puts out, without listing them
    // here.
    EXPECT_EQ(settings::serialize_settings_pretty(*back), pretty);

    const std::string compact = settings::serialize_settings(s);
    invocation::Invocation inv;
    inv.command = "set_settings";
    inv.args = json::Json{{"settings", json::Json::parse(compact)}};
    auto from_arg = rpc::settings_arg(inv, "settings");
    ASSERT_TRUE(from_arg) << from_arg.error();
    EXPECT_EQ(settings::serialize_settings(*from_arg), compact);
    for (std::size_t i = 0; i < s.audio.sources.size(); ++i) {
      // Zero and negative zero compare equal, so the sign needs a check of its own.
      EXPECT_EQ(std::signbit(back->audio.sources[i].volume), std::signbit(s.audio.sources[i].volume));
      EXPECT_EQ(back->audio.sources[i].volume, s.audio.sources[i].volume);
    }
  }
}
