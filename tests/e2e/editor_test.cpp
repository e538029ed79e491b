// Exports rendered by the real FFmpeg and measured with ffprobe: the picture lasts as
// long as the sound, and levels stay what the project asks for.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "fakes/pulse_server.h"
#include "features/clips/mp4_boxes.h"
#include "features/editor/export_job.h"
#include "features/settings/settings.h"
#include "harness.h"
#include "rpc/editor.h"

using namespace pelko;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

namespace {

fakes::CommandOutput run(const std::vector<std::string>& argv) { return fakes::PulseServer::run(argv); }

double stream_seconds(const stdfs::path& file, const char* stream) {
  auto r = run({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "stream=duration", "-of",
                "default=noprint_wrappers=1:nokey=1", file.string()});
  return r.status == 0 ? std::atof(r.out.c_str()) : -1;
}

std::string frame_rate(const stdfs::path& file) {
  auto r = run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "stream=r_frame_rate", "-of",
                "default=noprint_wrappers=1:nokey=1", file.string()});
  return r.out.substr(0, r.out.find('\n'));
}

// The RMS level in dB of the first `seconds` of a file's sound, over all channels.
double rms_db(const stdfs::path& file, double seconds) {
  auto r = run({"ffmpeg", "-v", "error", "-t", std::to_string(seconds), "-i", file.string(), "-af",
                "astats=metadata=1:reset=0,ametadata=mode=print:key=lavfi.astats.Overall.RMS_level:file=-", "-f",
                "null", "-"});
  const std::string key = "lavfi.astats.Overall.RMS_level=";
  auto at = r.out.rfind(key);
  return at == std::string::npos ? 0 : std::atof(r.out.c_str() + at + key.size());
}

class EditorEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path / ".config").c_str(), 1);
    auto dir = store_.clip_directory();
    ASSERT_TRUE(dir) << dir.error();
    clips_ = *dir;
  }

  bool make(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ffmpeg", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_to(argv);
  }
  static bool run_to(const std::vector<std::string>& argv) { return e2e::run_to_completion(argv); }

  // Renders the project and gives the exported file, or the problem.
  std::expected<stdfs::path, std::string> render(const editor::EditProject& project) {
    editor::ExportJob job(store_);
    auto started = job.start(project, {}, stdfs::path("/usr/bin/ffmpeg"));
    if (!started) return std::unexpected(started.error());
    for (int i = 0; i < 3000 && job.status().running; ++i) std::this_thread::sleep_for(100ms);
    auto status = job.status();
    if (status.running) return std::unexpected(std::string("still rendering"));
    if (!status.last_output) return std::unexpected(rpc::export_status_json(status).dump());
    return stdfs::path(*status.last_output);
  }

  e2e::TempDir home_{"pelko-e2e-editor"};
  settings::SettingsStore store_;
  stdfs::path clips_;
};

}  // namespace

// A still screen is recorded as one frame held for seconds: two frames, at 0 s and
// 9.9 s, under 10 s of sound. Cut anywhere, the picture lasts as long as the sound.
TEST_F(EditorEndToEnd, AStillClipExportsAPictureAsLongAsItsSound) {
  const auto clip = clips_ / "still.mp4";
  ASSERT_TRUE(make({"-f",
                    "lavfi",
                    "-i",
                    "testsrc2=size=320x240:rate=10:d=10",
                    "-f",
                    "lavfi",
                    "-i",
                    "sine=frequency=440:duration=10:sample_rate=48000",
                    "-filter_complex",
                    "[0:v]select='eq(n\\,0)+eq(n\\,99)',setpts='if(eq(N\\,0)\\,0\\,9.9/TB)'[v]",
                    "-map",
                    "[v]",
                    "-map",
                    "1:a",
                    "-fps_mode",
                    "passthrough",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-pix_fmt",
                    "yuv420p",
                    "-c:a",
                    "aac",
                    clip.string()}));
  ASSERT_NEAR(stream_seconds(clip, "v"), 10.0, 0.01);
  std::ofstream(clips_ / "still.json")
      << R"({"target":"display:1","kind":"display","process":"","width":320,"height":240,"fps":30,)"
         R"("codec":"h264","durationSecs":10.0,"createdAtMs":1})";

  struct Case {
    const char* name;
    std::vector<editor::Segment> segments;
    double length;
  } cases[] = {
      {"unchanged", {{0, 10, 1}}, 10.0},
      {"two cuts inside the still stretch, one sped up", {{3, 5, 1}, {8, 10, 2}}, 3.0},
      {"slowed down", {{1, 3, 0.5}}, 4.0},
  };
  for (const auto& c : cases) {
    auto out = render({clip.string(), c.segments, 1, std::nullopt, 0, 1});
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    const double video = stream_seconds(*out, "v"), audio = stream_seconds(*out, "a");
    EXPECT_NEAR(audio, c.length, 0.05) << c.name;
    EXPECT_NEAR(video, audio, 1.0 / 30 + 0.005) << c.name << ": video " << video << " s under " << audio << " s";
    EXPECT_EQ(frame_rate(*out), "30/1") << c.name << ": the sidecar's rate";
    // What the clip listing shows for an edit: its longest track. The sound's track
    // ends a few milliseconds early, so only a full-length picture makes it the edit's.
    EXPECT_GE(clips::scan_mp4_duration(*out), c.length - 0.001) << c.name;
    stdfs::remove(*out);
  }
}

// Music at 100 % under a clip that is silent keeps the music's own level: the mix sums.
TEST_F(EditorEndToEnd, MusicAtFullVolumeKeepsItsLevelUnderASilentClip) {
  const auto clip = clips_ / "silent.mp4";
  const auto music = home_.path / "music.wav";
  ASSERT_TRUE(make({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:d=4", "-f", "lavfi", "-i",
                    "anullsrc=r=48000:cl=stereo", "-t", "4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                    "yuv420p", "-c:a", "aac", clip.string()}));
  ASSERT_TRUE(
      make({"-f", "lavfi", "-i", "sine=frequency=440:duration=6:sample_rate=48000", "-ac", "2", music.string()}));
  auto out = render({clip.string(), {{0, 4, 1}}, 1, editor::Music{music.string(), 1}, 0, 0});
  ASSERT_TRUE(out) << out.error();
  const double source = rms_db(music, 3), exported = rms_db(*out, 3);
  ASSERT_LT(source, -10) << "the music is a quiet tone";
  EXPECT_NEAR(exported, source, 1.0) << "the music's level, before its fade-out";
}
