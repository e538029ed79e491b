// The replies the page reads for the replay buffer, the recording and an export: keys in
// their order, integers as integers, seconds and rates always with a fraction, absent
// texts as null.
#include "features/editor/export_job.h"
#include "rpc/editor.h"
#include "rpc/session.h"

#include <gtest/gtest.h>

namespace pelko::rpc {
namespace {

// Comparing the serialised text instead of parsed JSON makes key order and number spelling part of
// the check: a bufferedSecs of 0 would fail where 0.0 passes.
TEST(SessionReplies, IdleForms) {
  // Only the window is set and the other members keep their defaults. The empty target name stays
  // an empty string, while the unset lastSaved and problem become null.
  EXPECT_EQ(json::to_compact(replay_status_json(session::ReplayStatus{.window_secs = 60})),
            R"({"running":false,"targetName":"","bufferedSecs":0.0,"windowSecs":60,"bytes":0,"frames":0,)"
            R"("saving":false,"lastSaved":null,"problem":null})");
  EXPECT_EQ(json::to_compact(recording_status_json({})),
            R"({"recording":false,"targetName":"","path":"","elapsedSecs":0.0,"frames":0,"liveFps":0.0,)"
            R"("sizeBytes":0,"audioNote":null,"problem":null})");
  EXPECT_EQ(json::to_compact(export_status_json({})),
            R"({"running":false,"progress":0.0,"lastOutput":null,"problem":null})");
}

// The structs are filled by position, so reordering their members changes what these tests feed
// in. The numbers within each struct differ, so two swapped numeric keys would show up.
TEST(SessionReplies, FilledForms) {
  session::ReplayStatus replay{true, "Screen 1", 12.5, 30, 4096, 750, true, "/v/a.mp4", "no sound"};
  EXPECT_EQ(json::to_compact(replay_status_json(replay)),
            R"({"running":true,"targetName":"Screen 1","bufferedSecs":12.5,"windowSecs":30,"bytes":4096,)"
            R"("frames":750,"saving":true,"lastSaved":"/v/a.mp4","problem":"no sound"})");
  session::RecordingStarted started{"display:1", "Screen 1", "/v/r.mp4", 1920, 1080, 60, "HEVC", std::nullopt};
  EXPECT_EQ(json::to_compact(recording_started_json(started)),
            R"({"targetId":"display:1","targetName":"Screen 1","path":"/v/r.mp4","width":1920,"height":1080,)"
            R"("fps":60,"codec":"HEVC","audioNote":null})");
  // The average is passed in, not worked out by the reply: 120 frames over 2.0 seconds agrees with
  // 60.0, and whole values still print their fraction.
  session::RecordingStopped stopped{"/v/r.mp4", "Screen 1", 2.0, 120, 1000000, 60.0};
  EXPECT_EQ(json::to_compact(recording_stopped_json(stopped)),
            R"({"path":"/v/r.mp4","targetName":"Screen 1","durationSecs":2.0,"frames":120,"sizeBytes":1000000,)"
            R"("avgFps":60.0})");
  session::RecordingStatus status{true, "Game", "/v/g.mp4", 1.5, 90, 60.0, 2048, "Recording without audio. x", "gone"};
  EXPECT_EQ(json::to_compact(recording_status_json(status)),
            R"({"recording":true,"targetName":"Game","path":"/v/g.mp4","elapsedSecs":1.5,"frames":90,)"
            R"("liveFps":60.0,"sizeBytes":2048,"audioNote":"Recording without audio. x","problem":"gone"})");
  // A finished export: no longer running, progress at 1.0 and the output path kept.
  EXPECT_EQ(json::to_compact(export_status_json({false, 1.0, "/v/a edit.mp4", std::nullopt})),
            R"({"running":false,"progress":1.0,"lastOutput":"/v/a edit.mp4","problem":null})");
}

}  // namespace
}  // namespace pelko::rpc
