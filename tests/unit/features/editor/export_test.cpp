/*
 * Checks the video export from its text helpers up to whole renders. The first tests feed fixed
 * strings to the functions that read FFmpeg's progress, condense its error output and build its
 * command line. The fixture tests then start an export job on a shell script, a FIFO or the real
 * FFmpeg, wait for the done event, and read the outcome from the job's status, because that event
 * carries no payload. Cancelled and failed runs are also checked for leftover files, processes and
 * threads. A test must wait for the done event before it judges the problem text or the output.
 */
#include "features/editor/export_job.h"

#include "rpc/clips.h"
#include "rpc/editor.h"
#include "unit/features/clips/support.h"

#include "fakes/invoke.h"

#include <sys/stat.h>

namespace pelko::editor {
namespace {

using namespace clips::testing;
using json::Json;

// The value is read as an unsigned 64-bit count of microseconds, although the key says ms: 2500000
// stands for 2.5 s. One leading plus and surrounding blanks in the value are accepted, while a
// sign without digits, a fraction, trailing letters or a blank before the key give no value.
// UINT64_MAX still fits; one more is refused rather than wrapped.
TEST(ExportProgress, OutTimeLines) {
  struct Case {
    const char* line;
    std::optional<std::uint64_t> us;
  } cases[] = {
      {"out_time_ms=2500000", 2500000},
      {"out_time_ms=+2500000", 2500000},
      {"out_time_ms=  42 ", 42},
      {"out_time_ms=0", 0},
      {"out_time_ms=18446744073709551615", UINT64_MAX},
      {"out_time_ms=18446744073709551616", std::nullopt},
      {"out_time_ms=N/A", std::nullopt},
      {"out_time_ms=-1000", std::nullopt},
      {"out_time_ms=", std::nullopt},
      {"out_time_ms=+", std::nullopt},
      {"out_time_ms=12x", std::nullopt},
      {"out_time_ms=1.5", std::nullopt},
      {"out_time_us=2500000", std::nullopt},
      {"out_time=00:00:02.500000", std::nullopt},
      {" out_time_ms=1", std::nullopt},
      {"progress=continue", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_out_time(c.line), c.us) << c.line;
  // 2.5 s rendered out of 5 s is one half.
  EXPECT_DOUBLE_EQ(progress_fraction(2500000, 5), 0.5);
  // 9 s out of 5 s would be 1.8, so the fraction is capped at 1.
  EXPECT_DOUBLE_EQ(progress_fraction(9000000, 5), 1.0);
  // 1000 microseconds over the substituted millisecond is exactly 1.0, which avoids a division by
  // zero.
  EXPECT_DOUBLE_EQ(progress_fraction(1000, 0), 1.0) << "a zero length counts as a millisecond";
}

// The final newline does not open a fourth, empty line, and a carriage return before it is
// dropped. An empty line in the middle does count as one of the three, hence the two bars in a
// row. A lone 0x80 is not valid UTF-8, so it becomes U+FFFD and the text can still travel in a
// JSON reply.
TEST(ExportProgress, FailureDetailIsTheLastThreeLinesNewestFirst) {
  EXPECT_EQ(ffmpeg_failure_detail("banner\nfirst\nsecond\nthird\n"), "third | second | first");
  EXPECT_EQ(ffmpeg_failure_detail("only\r\n"), "only");
  EXPECT_EQ(ffmpeg_failure_detail("a\n\nb"), "b |  | a");
  EXPECT_EQ(ffmpeg_failure_detail(""), "");
  EXPECT_EQ(ffmpeg_failure_detail("\x80tail of a cut\nlast"), "last | \xEF\xBF\xBDtail of a cut");
}

TEST(ExportProgress, CommandLine) {
  FilterGraph g{"GRAPH", "[fv]", "[fa]"};
  // Order matters here: the clip is input 0 and the music input 1, the numbers by which the filter
  // graph refers to them, and the output path comes last. Paths with blanks stay single elements,
  // without quoting.
  std::vector<std::string> with_music = {"-y",
                                         "-i",
                                         "/c/a b.mp4",
                                         "-i",
                                         "file:/m/x.mp3",
                                         "-filter_complex",
                                         "GRAPH",
                                         "-map",
                                         "[fv]",
                                         "-map",
                                         "[fa]",
                                         "-c:v",
                                         "libx264",
                                         "-preset",
                                         "veryfast",
                                         "-crf",
                                         "18",
                                         "-pix_fmt",
                                         "yuv420p",
                                         "-c:a",
                                         "aac",
                                         "-b:a",
                                         "192k",
                                         "-progress",
                                         "pipe:1",
                                         "-nostats",
                                         "/c/a b edit.mp4"};
  EXPECT_EQ(ffmpeg_arguments("/c/a b.mp4", "file:/m/x.mp3", g, "/c/a b edit.mp4"), with_music);
  auto without = ffmpeg_arguments("/c/a b.mp4", std::nullopt, g, "/c/a b edit.mp4");
  EXPECT_EQ(std::count(without.begin(), without.end(), "-i"), 1);
  // Without music exactly the second -i and its path disappear; the rest of the list keeps its
  // length.
  EXPECT_EQ(without.size(), with_music.size() - 2);
}

// Every export test runs against the fixture's export job and ends its export.
class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = clip_subdir("export");
    // The handle holds only a pointer to the recorder, so this has to be set before a test builds
    // its export events from the handle.
    app_.events = &events_;
  }
  // Also runs after tests whose export has already ended, so cancelling an idle job must be
  // harmless. Waiting for running to turn false keeps a late export from reporting into a fixture
  // that is being torn down.
  void TearDown() override {
    exports().cancel();
    EXPECT_TRUE(eventually([this] { return !export_status()["running"].get<bool>(); }));
  }
  ExportJob& exports() { return commands_.exports; }
  // The status as export_status replies it.
  Json export_status() { return rpc::export_status_json(exports().status()); }
  // Original volume 1, no music and no fades, so the segments alone decide the length of the
  // output.
  EditProject project_of(const fsys::path& source, std::vector<Segment> segments) {
    return EditProject{source.string(), std::move(segments), 1, std::nullopt, 0, 0};
  }
  // A stand-in FFmpeg: a script that records its arguments, then runs `body`.
  fsys::path fake_ffmpeg(const std::string& body) {
    auto p = dir_ / "fake-ffmpeg";
    // The shell's printf repeats its format for each argument, giving one argument per line in
    // args.txt. This happens before the body, so the arguments are on disk even when the body
    // exits with an error.
    write_file(p, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (dir_ / "args.txt").string() + "\"\n" + body);
    // The script is started as a program, which needs the execute bit.
    fsys::permissions(p, fsys::perms::owner_all);
    return p;
  }
  // Keeps the order in which the events were recorded, so tests can compare the whole sequence or
  // check that it rises.
  std::vector<double> progress_events() {
    std::vector<double> out;
    for (const auto& [name, payload] : events_.events())
      if (name == "editor:export-progress") out.push_back(payload.get<double>());
    return out;
  }
  // Members are destroyed from the bottom up, so the order of these declarations is also the order
  // in which they must outlive one another.
  fsys::path dir_;
  RecordingEvents events_;
  host_api::AppHandle app_;
  clips::testing::ClipCommands commands_;  // last: its export reports to events_
};

std::optional<fsys::path> system_ffmpeg() { return fsys::path("/usr/bin/ffmpeg"); }

TEST_F(Export, StatusBeforeAnyExport) {
  auto& table = commands_.table;
  // In a process of its own: other tests' exports stay readable in this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs this statement in a freshly executed test binary, where no export
  // has happened yet. The comparison's result travels back as the exit code, since an ordinary
  // expectation failing in the child would not be counted in the parent.
  EXPECT_EXIT(
      {
        bool idle = fakes::call(table, "export_status").body() ==
                    R"({"running":false,"progress":0.0,"lastOutput":null,"problem":null})";
        std::_Exit(idle ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Cancelling while nothing runs is a quiet success, not an error.
  EXPECT_EQ(fakes::call(table, "cancel_export").body(), "null");
  EXPECT_EQ(fakes::call(table, "editor_available").body(), "true") << "Debian's ffmpeg is on the PATH";
}

TEST_F(Export, ProgressAndFailureFromAStandIn) {
  make_mp4(dir_ / "src.mp4", 1.0);
  // The doubled backslashes leave escapes for the shell's printf to expand. With a 5 s edit,
  // 2500000 gives 0.5 and 99000000, which is 99 s, is capped at 1.0. The N/A and out_time_us lines
  // produce no event, so exactly two values are expected. Four lines go to stderr, of which the
  // banner must fall out of the problem text.
  auto ffmpeg = fake_ffmpeg(
      "printf 'frame=1\\nout_time_ms=+2500000\\r\\nout_time_ms=N/A\\nout_time_us=1\\nout_time_ms=99000000\\n'\n"
      "printf 'banner\\nline one\\nline two\\nline three\\n' >&2\n"
      "exit 3\n");
  auto p = project_of(dir_ / "src.mp4", {{0, 5, 1}});
  ASSERT_TRUE(exports().start(p, rpc::export_events(app_), ffmpeg));
  auto status = export_status();
  EXPECT_TRUE(status["running"].get<bool>());
  ASSERT_TRUE(events_.wait_for("editor:export-done"));
  EXPECT_EQ(progress_events(), (std::vector<double>{0.5, 1.0}));
  // Nothing may follow the done event: a listener can treat it as the end of the export and then
  // ask for the status.
  EXPECT_EQ(events_.events().back().first, "editor:export-done");
  EXPECT_TRUE(events_.events().back().second.is_null());
  status = export_status();
  EXPECT_EQ(
      json::to_compact(status),
      R"({"running":false,"progress":1.0,"lastOutput":null,"problem":"FFmpeg failed. line three | line two | line one"})")
      << "the outcome stays readable after the done event";

  auto args = read_whole(dir_ / "args.txt");
  // Everything before the filter option is compared, which proves that there is a single input
  // when the project has no music.
  EXPECT_EQ(args.substr(0, args.find("-filter_complex")), "-y\n-i\n" + (dir_ / "src.mp4").string() + "\n");
  // The newlines on both sides make this match a whole argument and not part of a longer one.
  EXPECT_NE(args.find("\n" + (dir_ / "src edit.mp4").string() + "\n"), std::string::npos);
}

TEST_F(Export, ExitZeroWithoutAFileIsAFailure) {
  make_mp4(dir_ / "src.mp4", 1.0);
  auto out = dir_ / "src edit.mp4";
  // Truncates the output to zero bytes and reports success. Exit code 0 is therefore not enough
  // for the job: the output must also have content.
  auto ffmpeg = fake_ffmpeg(": > \"" + out.string() + "\"\nexit 0\n");
  ASSERT_TRUE(exports().start(project_of(dir_ / "src.mp4", {{0, 1, 1}}), rpc::export_events(app_), ffmpeg));
  ASSERT_TRUE(events_.wait_for("editor:export-done"));
  EXPECT_EQ(export_status()["problem"], "the render produced no file");
  EXPECT_FALSE(fsys::exists(out)) << "the empty file is deleted";
}

// Another program takes the output name while FFmpeg runs, and the render fails: its
// file is neither overwritten nor removed. The name was this export's own empty file
// before FFmpeg started, so FFmpeg's -y only ever overwrites what the export made.
TEST_F(Export, AFileThatTakesTheOutputNameStays) {
  make_mp4(dir_ / "src.mp4", 1.0);
  auto out = dir_ / "src edit.mp4";
  // The loop leaves the last argument, the output path, in the variable. The marker file is
  // written only if that path is a regular file of size zero at this moment. Removing it before
  // writing makes a new file under the same name instead of filling the one the export created.
  auto ffmpeg = fake_ffmpeg(
      "for last; do :; done\n"
      "[ -f \"$last\" ] && [ ! -s \"$last\" ] && : > \"" +
      (dir_ / "claimed").string() +
      "\"\n"
      "rm -f \"$last\"\nprintf theirs > \"$last\"\nexit 1\n");
  ASSERT_TRUE(exports().start(project_of(dir_ / "src.mp4", {{0, 1, 1}}), rpc::export_events(app_), ffmpeg));
  ASSERT_TRUE(events_.wait_for("editor:export-done"));
  EXPECT_TRUE(export_status()["problem"].get<std::string>().starts_with("FFmpeg failed."))
      << export_status()["problem"];
  EXPECT_TRUE(fsys::exists(dir_ / "claimed")) << "the output existed, empty, before FFmpeg ran";
  EXPECT_EQ(read_whole(out), "theirs");
}

// The project starts with several faults at once and they are mended one by one. Each message
// therefore shows which check comes first while the later faults are still present.
TEST_F(Export, RefusalsInTheirOrder) {
  // A FIFO named like a clip: FFmpeg blocks on it for as long as the export lives.
  ASSERT_EQ(::mkfifo((dir_ / "stuck.mp4").c_str(), 0600), 0);
  ASSERT_TRUE(exports().start(project_of(dir_ / "stuck.mp4", {{0, 5, 1}}), rpc::export_events(app_), system_ffmpeg()));

  auto outside = make_temp_dir("export-out");
  // A valid clip, so its place outside the save location is the only reason to refuse it.
  make_mp4(outside / "o.mp4", 1.0);
  make_mp4(dir_ / "ok.mp4", 1.0);
  // Wrong in three ways: the clip does not exist, there are no segments, and the music path names
  // a folder.
  EditProject p = project_of(dir_ / "missing.mp4", {});
  p.music = Music{dir_.string(), 1};
  // Captures the project by reference, so each call sees the changes made since the previous one.
  auto refusal = [&](const std::optional<fsys::path>& ffmpeg) {
    auto r = exports().start(p, rpc::export_events(app_), ffmpeg);
    return r ? std::string("accepted") : r.error();
  };
  // A running export is reported before anything about the project is looked at.
  EXPECT_EQ(refusal(system_ffmpeg()), "an export is already running");
  exports().cancel();
  ASSERT_TRUE(events_.wait_for("editor:export-done"));
  EXPECT_EQ(export_status()["problem"], "export cancelled");

  EXPECT_EQ(refusal(std::nullopt), "the video editor's render engine (FFmpeg) is not available in this build");
  EXPECT_EQ(refusal(system_ffmpeg()), "there is nothing to export");
  // 0.04 s is enough to get past the check for an empty list, but too short to render. That fault
  // only shows once the clip itself is accepted, so the next three refusals are about the path.
  p.segments = {{0, 0.04, 1}};
  EXPECT_EQ(refusal(system_ffmpeg()), "no such clip: No such file or directory (os error 2)");
  p.source_path = (outside / "o.mp4").string();
  EXPECT_EQ(refusal(system_ffmpeg()), "that clip is outside the save location");
  // The save folder itself lies within the permitted place but is a directory, not a clip.
  p.source_path = clip_root().string();
  EXPECT_EQ(refusal(system_ffmpeg()), "no such clip: Is a directory (os error 21)");
  p.source_path = (dir_ / "ok.mp4").string();
  EXPECT_EQ(refusal(system_ffmpeg()), "the edit is empty; nothing to render");
  p.segments = {{0, 1, 0}};
  EXPECT_EQ(refusal(system_ffmpeg()), "the edit is empty; nothing to render") << "speed 0 adds nothing";
  // 0.06 s passes the length check where 0.04 s did not, so the music, still pointing at a folder,
  // is what fails next.
  p.segments = {{0, 0.06, 1}};
  EXPECT_EQ(refusal(system_ffmpeg()), "the music track is not a file");
  p.music->path = (dir_ / "no-track.mp3").string();
  EXPECT_EQ(refusal(system_ffmpeg()), "no such music track: No such file or directory (os error 2)");
  p.music->path = "";
  EXPECT_EQ(refusal(system_ffmpeg()), "accepted") << "an empty music path is no music";
  // The second done event is awaited because the cancelled export has already recorded one;
  // waiting for the first would return at once.
  ASSERT_TRUE(events_.wait_for("editor:export-done", 2));
  EXPECT_EQ(export_status()["problem"], nullptr) << export_status()["problem"];
  fsys::remove_all(outside);
}

// The ffmpeg child of this process while one runs.
std::optional<int> running_ffmpeg() {
  for (const auto& c : child_processes())
    if (c.name == "ffmpeg") return c.pid;
  return std::nullopt;
}

TEST_F(Export, CancelKillsAStuckFfmpegAndLeavesNothing) {
  // Opening a FIFO for reading blocks until someone opens it for writing, and nobody does, so
  // FFmpeg hangs before it reads any input.
  ASSERT_EQ(::mkfifo((dir_ / "stuck.mp4").c_str(), 0600), 0);
  ASSERT_TRUE(exports().start(project_of(dir_ / "stuck.mp4", {{0, 5, 1}}), rpc::export_events(app_), system_ffmpeg()));
  std::optional<int> pid;
  // Without this wait the cancel could arrive before FFmpeg has been started, and there would be
  // no process id to check below.
  ASSERT_TRUE(eventually([&] { return (pid = running_ffmpeg()).has_value(); }));
  auto& table = commands_.table;
  // Goes through the command table, which acts on the same job that the fixture started directly.
  EXPECT_EQ(fakes::call(table, "cancel_export").body(), "null");
  ASSERT_TRUE(events_.wait_for("editor:export-done"));
  EXPECT_EQ(export_status()["problem"], "export cancelled");
  // A killed child that nobody has waited for keeps its /proc entry as a zombie, so a missing
  // entry proves both steps.
  EXPECT_FALSE(fsys::exists("/proc/" + std::to_string(*pid))) << "killed and reaped";
  EXPECT_FALSE(fsys::exists(dir_ / "stuck edit.mp4"));
}

// The job's owner lets it go while FFmpeg is stuck: the destructor cancels the export
// and returns only once its thread has ended (FFmpeg killed and reaped, nothing left).
TEST_F(Export, AJobDestroyedWhileRunningIsCancelledAndJoined) {
  ASSERT_EQ(::mkfifo((dir_ / "stuck.mp4").c_str(), 0600), 0);
  // Declared outside the block so the process can still be checked after the job is gone.
  std::optional<int> pid;
  {
    ExportJob job(clip_settings());
    ASSERT_TRUE(job.start(project_of(dir_ / "stuck.mp4", {{0, 5, 1}}), rpc::export_events(app_), system_ffmpeg()));
    ASSERT_TRUE(eventually([&] { return (pid = running_ffmpeg()).has_value(); }));
  }
  // Taken without waiting on purpose: if the destructor returned before its thread had ended, the
  // done event could be missing here.
  auto events = events_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "editor:export-done") << "the export ended before the job went";
  EXPECT_FALSE(fsys::exists("/proc/" + std::to_string(*pid))) << "killed and reaped";
  EXPECT_FALSE(fsys::exists(dir_ / "stuck edit.mp4"));
  // Each thread of the process has a folder here, and its comm file holds the thread's name
  // followed by a newline.
  for (const auto& task : fsys::directory_iterator("/proc/self/task"))
    EXPECT_NE(read_whole(task.path() / "comm"), "editor:export\n") << "the export thread is gone";
}

TEST_F(Export, CancelDuringALongRender) {
  make_mp4(dir_ / "long.mp4", 2.0);
  // Slowed to a 32nd: a minute of output to render.
  ASSERT_TRUE(
      exports().start(project_of(dir_ / "long.mp4", {{0, 2, 0.03125}}), rpc::export_events(app_), system_ffmpeg()));
  // The first progress event shows that frames are being encoded, so the cancel hits a render in
  // full swing. At 2 / 0.03125 = 64 s of output it is far from finished.
  ASSERT_TRUE(events_.wait_for("editor:export-progress"));
  auto pid = running_ffmpeg();
  bool named = false;
  for (const auto& task : fsys::directory_iterator("/proc/self/task"))
    named = named || read_whole(task.path() / "comm") == "editor:export\n";
  EXPECT_TRUE(named) << "the export runs on its named thread";
  exports().cancel();
  ASSERT_TRUE(events_.wait_for("editor:export-done"));
  EXPECT_EQ(export_status()["problem"], "export cancelled");
  EXPECT_FALSE(export_status()["running"].get<bool>());
  EXPECT_FALSE(fsys::exists(dir_ / "long edit.mp4")) << "the partial output is deleted";
  // The lookup may have found no process, so the id is tested before use; the zombie check below
  // does not depend on it.
  if (pid) {
    EXPECT_FALSE(fsys::exists("/proc/" + std::to_string(*pid)));
  }
  EXPECT_TRUE(zombie_children().empty());
}

TEST_F(Export, FailingRenderKeepsFfmpegsLastWords) {
  // Has the name of a clip but no video data. The start is still accepted, so the contents are
  // judged by FFmpeg and the failure arrives through the status.
  write_file(dir_ / "broken.mp4", std::string(4096, 'x'));
  ASSERT_TRUE(exports().start(project_of(dir_ / "broken.mp4", {{0, 1, 1}}), rpc::export_events(app_), system_ffmpeg()));
  ASSERT_TRUE(events_.wait_for("editor:export-done"));
  std::string problem = export_status()["problem"].get<std::string>();
  EXPECT_TRUE(problem.starts_with("FFmpeg failed. ")) << problem;
  EXPECT_NE(problem.find("Invalid data found when processing input"), std::string::npos) << problem;
  EXPECT_EQ(problem.find("ffmpeg version"), std::string::npos) << "not the banner: " << problem;
  EXPECT_FALSE(fsys::exists(dir_ / "broken edit.mp4"));
}

TEST_F(Export, RealEditWithSpeedsFadesAndMusic) {
  make_mp4(dir_ / "game clip.mp4", 4.0);
  auto music = make_temp_dir("music") / "track one.wav";
  // The tone lasts 10 s, much longer than the edit, so the duration check below also shows that
  // music does not stretch the output.
  ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=f=220:d=10", music.string()}), 0);
  // Occupies the first choice of output name, which pushes the export on to the name ending in 1.
  write_file(dir_ / "game clip edit.mp4", "taken");

  auto& table = commands_.table;
  Json project = {
      {"sourcePath", (dir_ / "game clip.mp4").string()},
      {"segments", {{{"startSec", 0.5}, {"endSec", 2}, {"speed", 1}}, {{"startSec", 2}, {"endSec", 3}, {"speed", 2}}}},
      {"originalVolume", 0.8},
      {"music", {{"path", music.string()}, {"volume", 0.5}}},
      {"fadeInSec", 0.5},
      {"fadeOutSec", 0.5}};
  auto reply = fakes::call(table, "export_edit", {{"project", project}}, app_);
  ASSERT_TRUE(reply.ok()) << reply.body();
  EXPECT_EQ(reply.body(), "null");
  ASSERT_TRUE(events_.wait_for("editor:export-done"));
  auto out = dir_ / "game clip edit 1.mp4";
  auto status = fakes::call(table, "export_status");
  EXPECT_EQ(status.body(), R"({"running":false,"progress":1.0,"lastOutput":")" + out.string() + R"(","problem":null})");
  auto progress = progress_events();
  ASSERT_FALSE(progress.empty());
  // Progress never steps back, even across the join between the two segments.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_LE(progress.back(), 1.0);

  // 1.5 s at normal speed plus 1 s at double speed gives 1.5 + 0.5 = 2 s. The tolerance leaves
  // room for whole frames and audio packets.
  EXPECT_NEAR(std::stod(probe(out, "format=duration")), 2.0, 0.15);
  EXPECT_EQ(probe(out, "stream=codec_type"), "video\naudio\n");
  // The variable names the track, so its parent is the temporary folder to remove.
  fsys::remove_all(music.parent_path());
}

TEST_F(Export, ClipWithoutSoundGetsASilentTrack) {
  make_mp4(dir_ / "mute.mp4", 2.0, /*with_sound=*/false);
  ASSERT_TRUE(exports().start(project_of(dir_ / "mute.mp4", {{0, 1.5, 1}}), rpc::export_events(app_), system_ffmpeg()));
  ASSERT_TRUE(events_.wait_for("editor:export-done"));
  ASSERT_EQ(export_status()["problem"], nullptr) << export_status()["problem"];
  // The source has no audio stream, yet the output has one, after the video.
  EXPECT_EQ(probe(dir_ / "mute edit.mp4", "stream=codec_type"), "video\naudio\n");
  EXPECT_NEAR(std::stod(probe(dir_ / "mute edit.mp4", "format=duration")), 1.5, 0.15);
}

}  // namespace
}  // namespace pelko::editor
