/*
 * Checks the JSON replies about audio, built from plain views filled in by hand, so no audio
 * server is needed. A view of the output, the input and the playing streams goes into a reply
 * function, and the compact text or the order of its entries is compared. The source list merges
 * streams per executable and hides the program itself; the manager list keeps every stream.
 */
#include "rpc/audio_listing.h"
#include "engine/audio/names.h"

#include <gtest/gtest.h>

#include <limits>

namespace pelko::rpc {
namespace {

// Builds a playing stream at volume 1.0 and not muted; the tests vary the remaining values.
audio::PlaybackView stream(std::uint32_t pid, std::string name, bool active, float peak = 0.0f) {
  return audio::PlaybackView{pid, std::move(name), active, 1.0f, false, peak};
}

TEST(AudioNames, LabelsAndOwnExecutable) {
  struct Case {
    const char* name;
    const char* label;
    bool own;
  };
  // A lower-case ".exe" is removed repeatedly, so "a.exe.exe" becomes "a", while ".EXE" stays. The
  // own name is recognised in any letter case but must match as a whole.
  const Case cases[] = {{"chrome.exe", "chrome", false},
                        {"Setup.EXE", "Setup.EXE", false},
                        {"a.exe.exe", "a", false},
                        {".exe", "", false},
                        {"pacat", "pacat", false},
                        {"pelko-clips", "pelko-clips", true},
                        {"PELKO-CLIPS", "PELKO-CLIPS", true},
                        {"pelko-clips2", "pelko-clips2", false},
                        {"pelko_clips", "pelko_clips", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(audio::trim_exe_suffix(c.name), c.label) << c.name;
    EXPECT_EQ(audio::is_own_executable(c.name), c.own) << c.name;
  }
  EXPECT_TRUE(audio::equals_ignoring_ascii_case("Game.Exe", "game.exe"));
  EXPECT_FALSE(audio::equals_ignoring_ascii_case("game-1", "game_1"));
  EXPECT_FALSE(audio::equals_ignoring_ascii_case("game", "games"));
  EXPECT_EQ(audio::unicode_lower("ÄPFEL Éa"), "äpfel éa");
  EXPECT_EQ(audio::unicode_lower("x\xFFY"), "x\xFFy");  // stray bytes pass through
}

TEST(AudioSourcesReply, DevicesThenOneEntryPerExecutable) {
  audio::AudioServerView view;
  view.output = audio::OutputView{"Null Output", 1.0f, false, 0.0f};
  view.input_name = "Null Input";
  // The three game streams merge although one is spelled "GAME.exe". The first of them supplies
  // the entry, so it reads inactive even though pids 11 and 12 are active. The program's own
  // stream is left out.
  view.playing = {stream(10, "game.exe", false), stream(11, "game.exe", true), stream(12, "GAME.exe", true),
                  stream(13, "pelko-clips", true), stream(14, "pacat", true)};
  EXPECT_EQ(json::to_compact(audio_sources_reply(view)),
            R"([{"id":"desktop","label":"Desktop audio","detail":"Null Output","kind":"desktop","active":true},)"
            R"({"id":"mic","label":"Microphone","detail":"Null Input","kind":"mic","active":true},)"
            R"({"id":"proc:game.exe","label":"game","detail":"game.exe","kind":"app","active":false},)"
            R"({"id":"proc:pacat","label":"pacat","detail":"pacat","kind":"app","active":true}])");
}

// A missing device gives no entry at all, not an empty one, and output and input are independent
// of each other.
TEST(AudioSourcesReply, MissingDevicesAreLeftOut) {
  audio::AudioServerView view;
  EXPECT_EQ(json::to_compact(audio_sources_reply(view)), "[]");
  view.input_name = "Mic";
  EXPECT_EQ(json::to_compact(audio_sources_reply(view)),
            R"([{"id":"mic","label":"Microphone","detail":"Mic","kind":"mic","active":true}])");
}

TEST(AudioManagerReply, EveryStreamSortedActiveThenPeakThenLabel) {
  audio::AudioServerView view;
  view.output = audio::OutputView{"Out", 0.5f, true, 0.25f};
  // zeta has the highest peak but is inactive, so it comes last. Alpha and beta tie on peak and
  // fall back to the label. By label "neg" would precede "pelko-clips", so pid 5 before pid 6
  // shows that the zero's sign decides first.
  view.playing = {stream(1, "zeta", false, 0.9f), stream(2, "beta", true, 0.1f),        stream(3, "Alpha", true, 0.1f),
                  stream(4, "loud", true, 0.8f),  stream(5, "pelko-clips", true, 0.0f), stream(6, "neg", true, -0.0f),
                  stream(2, "beta", true, 0.1f)};
  auto reply = audio_manager_reply(view);
  std::vector<std::uint32_t> order;
  for (const auto& app : reply["apps"]) order.push_back(app["pid"].get<std::uint32_t>());
  // +0.0 sorts above -0.0; the two entries of pid 2 keep their order.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{4, 3, 2, 2, 5, 6, 1}));
  EXPECT_EQ(json::to_compact(reply["output"]), R"({"name":"Out","volume":0.5,"muted":true,"peak":0.25})");
  EXPECT_EQ(
      json::to_compact(reply["apps"][0]),
      R"({"pid":4,"id":"app:4","sourceId":"proc:loud","name":"loud","label":"loud","volume":1.0,"muted":false,"peak":0.8,"active":true})");
}

TEST(AudioManagerReply, NoOutputIsNull) {
  EXPECT_EQ(json::to_compact(audio_manager_reply(audio::AudioServerView{})), R"({"output":null,"apps":[]})");
}

// JSON has no infinity, so such a level becomes null and its key stays. No table at all gives an
// empty object. 0.1f is written as 0.1, without the digits a widening to double would add.
TEST(AudioLevelsReply, MapOrEmptyWithNullForNotFinite) {
  EXPECT_EQ(json::to_compact(audio_levels_reply(std::nullopt)), "{}");
  audio::LevelTable t = {{"desktop", 0.5f}, {"mic", std::numeric_limits<float>::infinity()}, {"app:1", 0.1f}};
  EXPECT_EQ(json::to_compact(audio_levels_reply(t)), R"({"desktop":0.5,"mic":null,"app:1":0.1})");
}

}  // namespace
}  // namespace pelko::rpc
