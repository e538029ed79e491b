/*
 * Pins down the steps that prepare an export: turning an edit into an FFmpeg filter graph, reading
 * the edit from JSON, naming the output and finding the FFmpeg program. Graphs and error messages
 * are compared as complete strings, so a change in number format, label or wording fails here. The
 * graph tests work on values in memory, while the naming and search tests build small temporary
 * folders and add files step by step, so each expectation depends on the files written before it.
 */
#include "features/editor/filter_graph.h"

#include "rpc/clips.h"
#include "features/editor/edit_project.h"
#include "features/editor/ffmpeg_locate.h"
#include "unit/features/clips/support.h"

#include "fakes/invoke.h"

namespace pelko::editor {
namespace {

using clips::testing::make_temp_dir;
using clips::testing::write_file;
using json::Json;
namespace fsys = std::filesystem;

// The defaults describe an edit at full volume without fades or music, so a case spells out only
// what it is about. No test here creates the source path; the graph is built from the numbers and
// the source facts alone.
EditProject project(std::vector<Segment> segments, double volume = 1, double fade_in = 0, double fade_out = 0,
                    std::optional<Music> music = std::nullopt) {
  return EditProject{"/clips/a.mp4", std::move(segments), volume, std::move(music), fade_in, fade_out};
}

// The expected text follows the flow of the graph. Each kept segment yields a [vN][aN] pair,
// concat joins the pairs into [cv] and [ca], fades turn [cv] into [fv], volume turns [ca] into
// [oa], and mixing in music gives [fa]. A stage that is not needed is left out, so the returned
// labels vary: [cv] without fades, [oa] without music.
TEST(FilterGraph, GoldenGraphs) {
  // Segments with speed 0, or with an end at or before their start, are dropped before numbering.
  // Of the four in that case only 1 to 2 s remains, and it becomes v0 with n=1, leaving no gap in
  // the labels that concat takes.
  struct Case {
    const char* name;
    // In the picture chain the last frame is repeated for as long as the segment's end time before
    // trimming, so the trim finds frames up to its end even if the clip's picture stops early. An
    // end of -0.5 gives a hold of 0, never a negative one. After the timestamps are divided by the
    // speed, fps runs again to restore an even rate.
    EditProject project;
    // Adds the [1:a] chain, which needs the music as FFmpeg's second input. The mix takes its
    // length from the first input, the clip's own sound, so a longer track is cut off.
    bool with_music;
    // Empty facts mean a clip with sound at 60 frames per second, and a rate of 0 also falls back
    // to 60. Without sound, anullsrc stands in for [0:a] and is trimmed to the same window,
    // because concat expects audio for each segment.
    SourceFacts source;
    // Fade-outs start at the output length minus their own length. Two segments give 2/1 + 2/2 = 3
    // s, so a 0.5 s fade starts at 2.5. A 3 s fade on a 2 s edit would start at -1 and is held at
    // 0, with its length still 3. With no fade-out set, music over 4 s fades from 3.5.
    std::string graph, video, audio;
  } cases[] = {
      {"one plain segment",
       project({{2, 7.5, 1}}),
       false,
       {},
       "[0:v]fps=fps=60:start_time=0,tpad=stop_mode=clone:stop_duration=7.5000,trim=start=2.0000:end=7.5000,"
       "setpts=(PTS-STARTPTS)/1.000000,fps=fps=60[v0];"
       "[0:a]atrim=start=2.0000:end=7.5000,asetpts=PTS-STARTPTS,atempo=1.000000[a0];"
       "[v0][a0]concat=n=1:v=1:a=1[cv][ca];[ca]volume=1.000[oa]",
       "[cv]",
       "[oa]"},
      {"two segments, fades and music",
       project({{0, 2, 1}, {3, 5, 2}}, 0.5, 1, 0.5, Music{"/m.mp3", 0.8}),
       true,
       {},
       "[0:v]fps=fps=60:start_time=0,tpad=stop_mode=clone:stop_duration=2.0000,trim=start=0.0000:end=2.0000,"
       "setpts=(PTS-STARTPTS)/1.000000,fps=fps=60[v0];"
       "[0:a]atrim=start=0.0000:end=2.0000,asetpts=PTS-STARTPTS,atempo=1.000000[a0];"
       "[0:v]fps=fps=60:start_time=0,tpad=stop_mode=clone:stop_duration=5.0000,trim=start=3.0000:end=5.0000,"
       "setpts=(PTS-STARTPTS)/2.000000,fps=fps=60[v1];"
       "[0:a]atrim=start=3.0000:end=5.0000,asetpts=PTS-STARTPTS,atempo=2.000000[a1];"
       "[v0][a0][v1][a1]concat=n=2:v=1:a=1[cv][ca];"
       "[cv]fade=t=in:st=0:d=1.000,fade=t=out:st=2.500:d=0.500[fv];[ca]volume=0.500[oa];"
       "[1:a]volume=0.800,afade=t=out:st=2.500:d=0.500[ma];"
       "[oa][ma]amix=inputs=2:duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.98[fa]",
       "[fv]",
       "[fa]"},
      {"fade-in only, rounded half to even",
       project({{0, 1, 1}}, 1, 0.0625),
       false,
       {},
       "[0:v]fps=fps=60:start_time=0,tpad=stop_mode=clone:stop_duration=1.0000,trim=start=0.0000:end=1.0000,"
       "setpts=(PTS-STARTPTS)/1.000000,fps=fps=60[v0];"
       "[0:a]atrim=start=0.0000:end=1.0000,asetpts=PTS-STARTPTS,atempo=1.000000[a0];"
       "[v0][a0]concat=n=1:v=1:a=1[cv][ca];[cv]fade=t=in:st=0:d=0.062[fv];[ca]volume=1.000[oa]",
       "[fv]",
       "[oa]"},
      {"fade-out longer than the edit; music fades over 3 s",
       project({{1, 3, 1}}, 1, 0, 3, Music{"/m.mp3", 1}),
       true,
       {},
       "[0:v]fps=fps=60:start_time=0,tpad=stop_mode=clone:stop_duration=3.0000,trim=start=1.0000:end=3.0000,"
       "setpts=(PTS-STARTPTS)/1.000000,fps=fps=60[v0];"
       "[0:a]atrim=start=1.0000:end=3.0000,asetpts=PTS-STARTPTS,atempo=1.000000[a0];"
       "[v0][a0]concat=n=1:v=1:a=1[cv][ca];[cv]fade=t=out:st=0.000:d=3.000[fv];[ca]volume=1.000[oa];"
       "[1:a]volume=1.000,afade=t=out:st=0.000:d=3.000[ma];"
       "[oa][ma]amix=inputs=2:duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.98[fa]",
       "[fv]",
       "[fa]"},
      {"music without fade-out fades over its last half second",
       project({{0, 4, 1}}, 1, 0, 0, Music{"/m.mp3", 2}),
       true,
       {},
       "[0:v]fps=fps=60:start_time=0,tpad=stop_mode=clone:stop_duration=4.0000,trim=start=0.0000:end=4.0000,"
       "setpts=(PTS-STARTPTS)/1.000000,fps=fps=60[v0];"
       "[0:a]atrim=start=0.0000:end=4.0000,asetpts=PTS-STARTPTS,atempo=1.000000[a0];"
       "[v0][a0]concat=n=1:v=1:a=1[cv][ca];[ca]volume=1.000[oa];"
       "[1:a]volume=2.000,afade=t=out:st=3.500:d=0.500[ma];"
       "[oa][ma]amix=inputs=2:duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.98[fa]",
       "[cv]",
       "[fa]"},
      {"segments that add nothing are left out",
       project({{0, 1, 0}, {5, 4, 1}, {2, 2, 1}, {1, 2, 1}}),
       false,
       {},
       "[0:v]fps=fps=60:start_time=0,tpad=stop_mode=clone:stop_duration=2.0000,trim=start=1.0000:end=2.0000,"
       "setpts=(PTS-STARTPTS)/1.000000,fps=fps=60[v0];"
       "[0:a]atrim=start=1.0000:end=2.0000,asetpts=PTS-STARTPTS,atempo=1.000000[a0];"
       "[v0][a0]concat=n=1:v=1:a=1[cv][ca];[ca]volume=1.000[oa]",
       "[cv]",
       "[oa]"},
      {"speed 100 is held to 32 in picture and sound",
       project({{0, 64, 100}}),
       false,
       {},
       "[0:v]fps=fps=60:start_time=0,tpad=stop_mode=clone:stop_duration=64.0000,trim=start=0.0000:end=64.0000,"
       "setpts=(PTS-STARTPTS)/32.000000,fps=fps=60[v0];"
       "[0:a]atrim=start=0.0000:end=64.0000,asetpts=PTS-STARTPTS,"
       "atempo=2.000000,atempo=2.000000,atempo=2.000000,atempo=2.000000,atempo=2.000000[a0];"
       "[v0][a0]concat=n=1:v=1:a=1[cv][ca];[ca]volume=1.000[oa]",
       "[cv]",
       "[oa]"},
      {"a clip without sound gets silence",
       project({{0.5, 1.5, 1}}),
       false,
       {.has_sound = false},
       "[0:v]fps=fps=60:start_time=0,tpad=stop_mode=clone:stop_duration=1.5000,trim=start=0.5000:end=1.5000,"
       "setpts=(PTS-STARTPTS)/1.000000,fps=fps=60[v0];"
       "anullsrc=r=48000:cl=stereo,atrim=start=0.5000:end=1.5000,asetpts=PTS-STARTPTS,atempo=1.000000[a0];"
       "[v0][a0]concat=n=1:v=1:a=1[cv][ca];[ca]volume=1.000[oa]",
       "[cv]",
       "[oa]"},
      {"the clip's own rate; a segment before 0 holds nothing past it",
       project({{-2, -0.5, 0.5}}),
       false,
       {.frame_rate = 30},
       "[0:v]fps=fps=30:start_time=0,tpad=stop_mode=clone:stop_duration=0.0000,trim=start=-2.0000:end=-0.5000,"
       "setpts=(PTS-STARTPTS)/0.500000,fps=fps=30[v0];"
       "[0:a]atrim=start=-2.0000:end=-0.5000,asetpts=PTS-STARTPTS,atempo=0.500000[a0];"
       "[v0][a0]concat=n=1:v=1:a=1[cv][ca];[ca]volume=1.000[oa]",
       "[cv]",
       "[oa]"},
      {"no rate given: the default",
       project({{0, 1, 1}}),
       false,
       {.frame_rate = 0},
       "[0:v]fps=fps=60:start_time=0,tpad=stop_mode=clone:stop_duration=1.0000,trim=start=0.0000:end=1.0000,"
       "setpts=(PTS-STARTPTS)/1.000000,fps=fps=60[v0];"
       "[0:a]atrim=start=0.0000:end=1.0000,asetpts=PTS-STARTPTS,atempo=1.000000[a0];"
       "[v0][a0]concat=n=1:v=1:a=1[cv][ca];[ca]volume=1.000[oa]",
       "[cv]",
       "[oa]"},
  };
  // The fade of 0.0625 s is an exact tie in binary, so three decimals print it as 0.062, not
  // 0.063.
  for (const auto& c : cases) {
    auto g = build_filter_graph(c.project, c.with_music, c.source);
    EXPECT_EQ(g.graph, c.graph) << c.name;
    EXPECT_EQ(g.video_label, c.video) << c.name;
    EXPECT_EQ(g.audio_label, c.audio) << c.name;
  }
}

// Each atempo stage stays between 0.5 and 2, and the stages multiply to the wanted speed: 4 is 2 ×
// 2, and 0.3 is 0.5 × 0.6.
TEST(FilterGraph, TempoChainsAndOutputDuration) {
  EXPECT_EQ(tempo_chain(1), "atempo=1.000000");
  EXPECT_EQ(tempo_chain(4), "atempo=2.000000,atempo=2.000000");
  EXPECT_EQ(tempo_chain(0.3), "atempo=0.500000,atempo=0.600000");
  EXPECT_EQ(tempo_chain(0.75), "atempo=0.750000");
  // Speed 0 is held at 1/32, which is 0.5 five times over. Without a lower bound, halving towards
  // zero would never end.
  EXPECT_EQ(tempo_chain(0), "atempo=0.500000,atempo=0.500000,atempo=0.500000,atempo=0.500000,atempo=0.500000");

  // 5.5 s at speed 1 plus 4 s at speed 2 is 5.5 + 2 = 7.5 s.
  EXPECT_DOUBLE_EQ(output_duration(project({{2, 7.5, 1}, {0, 4, 2}})), 7.5);
  // Zero speed, negative speed and a reversed range each add nothing, instead of an infinite or
  // negative length.
  EXPECT_DOUBLE_EQ(output_duration(project({{0, 10, 0}, {0, 10, -1}, {5, 1, 1}})), 0.0);
  // Speed 100 counts as 32, so 64 s become 2 s. The length has to use the same bound as the graph,
  // or fades would start at the wrong time.
  EXPECT_DOUBLE_EQ(output_duration(project({{0, 64, 100}})), 2.0) << "as long as the held speed makes it";
  // 0.01 is raised to 1/32, so 1 s becomes 32 s, not 100 s.
  EXPECT_DOUBLE_EQ(output_duration(project({{0, 1, 0.01}})), 32.0);
}

TEST(EditProjectReader, ReadsAndRefusesLikeTheRecordReader) {
  const Json segment = {{"startSec", 1}, {"endSec", 2.5}, {"speed", 1}};
  // Carries an extra key at the top level and another inside the music; both are ignored rather
  // than refused.
  const Json full = {{"sourcePath", "/a.mp4"}, {"segments", {segment}},
                     {"originalVolume", 0.5},  {"music", {{"path", "/m.mp3"}, {"volume", 0.25}, {"other", true}}},
                     {"fadeInSec", 1},         {"fadeOutSec", 2},
                     {"unknown", {1, 2}}};
  auto p = read_edit_project(full);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->source_path, "/a.mp4");
  ASSERT_EQ(p->segments.size(), 1u);
  EXPECT_DOUBLE_EQ(p->segments[0].end_sec, 2.5);
  ASSERT_TRUE(p->music);
  EXPECT_EQ(p->music->path, "/m.mp3");
  EXPECT_DOUBLE_EQ(p->music->volume, 0.25);
  EXPECT_DOUBLE_EQ(p->fade_out_sec, 2);

  // Works on a copy, so the complete project stays intact for the other cases.
  auto without = [&](const char* key) {
    Json j = full;
    j.erase(key);
    return j;
  };
  auto with = [&](const char* key, Json v) {
    Json j = full;
    j[key] = std::move(v);
    return j;
  };
  // Music is the one field that may be absent: a missing key and null both mean none, whereas the
  // other missing keys tried below are errors.
  EXPECT_FALSE(read_edit_project(without("music"))->music);
  EXPECT_FALSE(read_edit_project(with("music", nullptr))->music);
  // A record may also come as an array, with its values in field order: source, segments, original
  // volume, music, fade-in, fade-out.
  EXPECT_TRUE(read_edit_project(Json::array({"/a.mp4", Json::array(), 1, nullptr, 0, 0})));

  // Errors inside a segment or the music are reported without the path to them. For arrays, too
  // few elements and too many have different messages: five values name the expected six, seven
  // only ask for fewer.
  struct Case {
    Json value;
    std::string error;
  } cases[] = {
      {without("sourcePath"), "missing field `sourcePath`"},
      {without("fadeOutSec"), "missing field `fadeOutSec`"},
      {with("segments", {{{"startSec", 1}, {"endSec", 2}}}), "missing field `speed`"},
      {with("music", {{"volume", 1}}), "missing field `path`"},
      {with("sourcePath", 5), "invalid type: integer `5`, expected a string"},
      {with("fadeInSec", "1"), "invalid type: string \"1\", expected f64"},
      {with("segments", "x"), "invalid type: string \"x\", expected a sequence"},
      {with("segments", {5}), "invalid type: integer `5`, expected struct Segment"},
      {with("music", 5), "invalid type: integer `5`, expected struct Music"},
      {"p", "invalid type: string \"p\", expected struct EditProject"},
      {Json::array({"/a.mp4", Json::array(), 1, nullptr, 0}),
       "invalid length 5, expected struct EditProject with 6 elements"},
      {Json::array({"/a.mp4", Json::array(), 1, nullptr, 0, 0, 0}),
       "invalid length 7, expected fewer elements in array"},
      {with("segments", {Json::array({1, 2})}), "invalid length 2, expected struct Segment with 3 elements"},
      {with("music", Json::array({"/m"})), "invalid length 1, expected struct Music with 2 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_edit_project(c.value);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }

  clips::testing::ClipCommands commands;
  auto& table = commands.table;
  // Through the command, the reader's message gets a prefix naming the argument and the command.
  auto reply = fakes::call(table, "export_edit", {{"project", without("segments")}});
  EXPECT_EQ(reply.body(), "invalid args `project` for command `export_edit`: missing field `segments`");
  // With the whole argument absent the reader has nothing to read, and the text after the prefix
  // names the missing key instead.
  reply = fakes::call(table, "export_edit", Json::object());
  EXPECT_EQ(reply.body(),
            "invalid args `project` for command `export_edit`: command export_edit missing required key project");
}

TEST(ExportOutputPath, FirstFreeNameBesideTheSource) {
  auto dir = make_temp_dir("naming");
  auto src = dir / "Game 2024.mp4";
  write_file(src, "x");
  EXPECT_EQ(export_output_path(src), dir / "Game 2024 edit.mp4");
  // Taking the numbered name first shows that the plain one is still preferred while it is free.
  write_file(dir / "Game 2024 edit 1.mp4", "x");
  EXPECT_EQ(export_output_path(src), dir / "Game 2024 edit.mp4") << "the first free name wins";
  // Now the plain name and number 1 are both taken, so the search moves on to 2.
  write_file(dir / "Game 2024 edit.mp4", "x");
  EXPECT_EQ(export_output_path(src), dir / "Game 2024 edit 2.mp4");
  // The link's target does not exist, so a check that follows links would call this name free. The
  // name has to be tested on the link itself.
  fsys::create_symlink(dir / "nowhere", dir / "Game 2024 edit 2.mp4");
  EXPECT_EQ(export_output_path(src), dir / "Game 2024 edit 3.mp4") << "a dangling link takes its name";
  // A source that is already an edit gets the suffix again, and it need not exist for a name to be
  // formed.
  EXPECT_EQ(export_output_path(dir / "My clip edit.mp4"), dir / "My clip edit edit.mp4");
  // The byte 0xff cannot occur in UTF-8, so the stem is replaced by a plain word instead of being
  // carried into the output name.
  EXPECT_EQ(export_output_path(dir / "bad\xff.mp4"), dir / "clip edit.mp4");
  fsys::remove_all(dir);
}

// Candidates are added from the lowest priority to the highest, so each new file should take over
// from the one found before: the PATH, then the development folder, then the program's own folder.
TEST(LocateFfmpeg, SearchOrder) {
  auto root = make_temp_dir("locate");
  auto exe = root / "exe", dev = root / "dev", p1 = root / "p1", p2 = root / "p2";
  for (const auto& d : {exe, dev, p1, p2}) fsys::create_directories(d);
  auto executable = [](const fsys::path& f) {
    write_file(f, "#!/bin/true\n");
    fsys::permissions(f, fsys::perms::owner_all);
  };
  // The PATH holds one relative entry followed by two absolute ones, and all the folders are still
  // empty.
  FfmpegSearch s{exe, dev, "relative:" + p1.string() + ":" + p2.string()};
  EXPECT_FALSE(locate_ffmpeg(s));
  // This file comes earlier on the PATH but lacks the execute bit, so the search passes over it to
  // the second folder.
  write_file(p1 / "ffmpeg", "not executable");
  executable(p2 / "ffmpeg");
  EXPECT_EQ(locate_ffmpeg(s), p2 / "ffmpeg") << "only an executable file on the PATH";
  executable(dev / kBundledFfmpegName);
  EXPECT_EQ(locate_ffmpeg(s), dev / kBundledFfmpegName);
  write_file(exe / "ffmpeg", "");
  EXPECT_EQ(locate_ffmpeg(s), exe / "ffmpeg") << "beside the program any entry counts";
  // Within the program's folder the bundled name goes before plain ffmpeg.
  write_file(exe / kBundledFfmpegName, "");
  EXPECT_EQ(locate_ffmpeg(s), exe / kBundledFfmpegName);
  s.exe_dir.reset();
  EXPECT_EQ(locate_ffmpeg(s), dev / kBundledFfmpegName) << "without the program's folder";

  // A PATH entry that is empty means the working folder, which is never searched.
  fsys::path cwd = fsys::current_path();
  // The working folder is where an executable ffmpeg is about to be placed, so finding nothing
  // shows that both the empty entry and the dot are skipped. The folder is set for the whole
  // process.
  fsys::current_path(p1);
  executable(p1 / "ffmpeg");
  EXPECT_FALSE(locate_ffmpeg(FfmpegSearch{std::nullopt, {}, ":."}));
  // Must come before the removal, or later tests would run in a deleted working folder.
  fsys::current_path(cwd);
  fsys::remove_all(root);

#ifdef PELKO_DEV_FFMPEG_DIR
  // A development build also looks in the source tree's binaries/ folder.
  EXPECT_EQ(current_ffmpeg_search().dev_binaries_dir, fsys::path(PELKO_SOURCE_DIR) / "binaries");
#else
  EXPECT_TRUE(current_ffmpeg_search().dev_binaries_dir.empty()) << "a packaged build never looks in a source tree";
#endif
}

}  // namespace
}  // namespace pelko::editor
