#include "features/editor/filter_graph.h"

#include "base/text.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

namespace pelko::editor {

namespace {

// Fixed notation, correctly rounded, independent of the process's locale.
std::string fixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

bool name_taken(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

double clamp_speed(double speed) { return std::clamp(speed, kMinSpeed, kMaxSpeed); }

std::vector<Segment> rendered_segments(const EditProject& project) {
  std::vector<Segment> out;
  for (const auto& s : project.segments) {
    if (s.speed > 0 && s.end_sec > s.start_sec) out.push_back(s);
  }
  return out;
}

double output_duration(const EditProject& project) {
  double total = 0;
  for (const auto& s : rendered_segments(project)) total += (s.end_sec - s.start_sec) / clamp_speed(s.speed);
  return total;
}

std::string tempo_chain(double speed) {
  double t = clamp_speed(speed);
  std::vector<double> factors;
  while (t < 0.5) {
    factors.push_back(0.5);
    t *= 2;
  }
  while (t > 2) {
    factors.push_back(2);
    t /= 2;
  }
  factors.push_back(t);
  std::string out;
  for (double f : factors) {
    if (!out.empty()) out += ',';
    out += "atempo=" + fixed(f, 6);
  }
  return out;
}

FilterGraph build_filter_graph(const EditProject& project, bool with_music, const SourceFacts& source) {
  std::vector<std::string> filters;
  std::string concat_inputs;
  auto segments = rendered_segments(project);
  // anullsrc starts at 0 and never ends, so trimming it like the sound track gives
  // silence of the same length.
  const char* sound = source.has_sound ? "[0:a]" : "anullsrc=r=48000:cl=stereo,";
  const std::uint32_t rate = source.frame_rate > 0 ? source.frame_rate : kDefaultFrameRate;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    // Before the cut: a frame at every tick from 0 on, and the last one held up to
    // the segment's end. After the speed change: frames that last one tick again, so
    // that concat joins the segments where their sound joins.
    filters.push_back(
        fmt::format("[0:v]fps=fps={}:start_time=0,tpad=stop_mode=clone:stop_duration={},trim=start={}:end={},"
                    "setpts=(PTS-STARTPTS)/{},fps=fps={}[v{}]",
                    rate, fixed(std::max(s.end_sec, 0.0), 4), fixed(s.start_sec, 4), fixed(s.end_sec, 4),
                    fixed(clamp_speed(s.speed), 6), rate, i));
    filters.push_back(fmt::format("{}atrim=start={}:end={},asetpts=PTS-STARTPTS,{}[a{}]", sound, fixed(s.start_sec, 4),
                                  fixed(s.end_sec, 4), tempo_chain(s.speed), i));
    concat_inputs += fmt::format("[v{}][a{}]", i, i);
  }
  filters.push_back(fmt::format("{}concat=n={}:v=1:a=1[cv][ca]", concat_inputs, segments.size()));

  const double total = output_duration(project);
  std::vector<std::string> fades;
  if (project.fade_in_sec > 0) fades.push_back("fade=t=in:st=0:d=" + fixed(project.fade_in_sec, 3));
  if (project.fade_out_sec > 0)
    fades.push_back(fmt::format("fade=t=out:st={}:d={}", fixed(std::max(total - project.fade_out_sec, 0.0), 3),
                                fixed(project.fade_out_sec, 3)));
  FilterGraph out;
  out.video_label = "[cv]";
  if (!fades.empty()) {
    std::string chain;
    for (const auto& f : fades) chain += (chain.empty() ? "" : ",") + f;
    filters.push_back("[cv]" + chain + "[fv]");
    out.video_label = "[fv]";
  }
  filters.push_back("[ca]volume=" + fixed(project.original_volume, 3) + "[oa]");
  out.audio_label = "[oa]";
  if (with_music && project.music) {
    double fade = std::max(project.fade_out_sec, 0.5);
    filters.push_back(fmt::format("[1:a]volume={},afade=t=out:st={}:d={}[ma]", fixed(project.music->volume, 3),
                                  fixed(std::max(total - fade, 0.0), 3), fixed(fade, 3)));
    // Summed, not averaged, so that 100 % is each input's own level; the limiter
    // catches the peaks of the sum.
    filters.push_back("[oa][ma]amix=inputs=2:duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.98[fa]");
    out.audio_label = "[fa]";
  }
  for (const auto& f : filters) out.graph += (out.graph.empty() ? "" : ";") + f;
  return out;
}

std::filesystem::path export_output_path(const std::filesystem::path& source) {
  std::string stem = source.has_filename() ? source.stem().native() : std::string();
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = "clip";
  std::filesystem::path folder = source.parent_path();
  for (std::uint32_t n = 0;; ++n) {
    auto candidate = folder / (n == 0 ? stem + " edit.mp4" : fmt::format("{} edit {}.mp4", stem, n));
    if (!name_taken(candidate) || n == UINT32_MAX) return candidate;
  }
}

}  // namespace pelko::editor
