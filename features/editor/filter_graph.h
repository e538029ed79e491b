#pragma once
// An edit as FFmpeg sees it: the filter graph, its output labels, the length of the
// result and the name of the exported file.
#include "features/editor/edit_project.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pelko::editor {

struct FilterGraph {
  std::string graph;        // the value of "-filter_complex"
  std::string video_label;  // "[fv]" or "[cv]"
  std::string audio_label;  // "[fa]" or "[oa]"
};

// The range FFmpeg's atempo filter can reach by chaining; video speeds are held to
// it too, so sound and picture of a segment keep the same length.
inline constexpr double kMinSpeed = 0.03125;
inline constexpr double kMaxSpeed = 32.0;
double clamp_speed(double speed);

// Segments that add to the output: a positive speed and an end after the start.
// Others would only make FFmpeg render a wrong, much longer file.
std::vector<Segment> rendered_segments(const EditProject& project);

// Seconds of output: each rendered segment's length divided by its clamped speed.
double output_duration(const EditProject& project);

// The atempo chain for a speed, every factor between 0.5 and 2.
std::string tempo_chain(double speed);

// A clip's picture is sampled at this rate when nothing says its own.
inline constexpr std::uint32_t kDefaultFrameRate = 60;

// What the graph needs to know of the source clip.
struct SourceFacts {
  // Without a sound track in the clip, silence stands in for it.
  bool has_sound = true;
  // A variable-rate clip holds a still picture as one frame for seconds, and may end
  // its picture before its sound. Each segment's picture is resampled at this rate and
  // its last frame held, so that a cut starting in a still stretch has its picture and
  // every segment's picture lasts as long as its sound.
  std::uint32_t frame_rate = kDefaultFrameRate;
};

// `with_music`: the music is FFmpeg's second input.
FilterGraph build_filter_graph(const EditProject& project, bool with_music, const SourceFacts& source = {});

// "<stem> edit.mp4", else "<stem> edit 1.mp4", ... beside the source: the first name
// nothing (not even a dangling link) takes.
std::filesystem::path export_output_path(const std::filesystem::path& source);

}  // namespace pelko::editor
