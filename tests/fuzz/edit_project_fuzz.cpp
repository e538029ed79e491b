// export_edit's `project` argument (JSON as the bridge parses it) through the
// project reader, and what the editor derives from an accepted project: the
// rendered segments, the output length and FFmpeg's filter graph.
#include "features/editor/edit_project.h"
#include "features/editor/filter_graph.h"
#include "tests/fuzz/fuzz_check.h"

#include <fmt/format.h>

#include <cmath>

using namespace pelko;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::Json::parse(fuzz::as_text(data, size), nullptr, false);
  if (value.is_discarded()) return 0;
  auto project = editor::read_edit_project(value);
  if (!project) {
    PELKO_FUZZ_CHECK(!project.error().empty(), "a refusal without a message");
    return 0;
  }
  auto rendered = editor::rendered_segments(*project);
  PELKO_FUZZ_CHECK(rendered.size() <= project->segments.size(), "more rendered segments than given");
  for (const auto& s : rendered) {
    PELKO_FUZZ_CHECK(s.speed > 0 && s.end_sec > s.start_sec, fmt::format("{} {} {}", s.start_sec, s.end_sec, s.speed));
    (void)editor::tempo_chain(s.speed);
  }
  double seconds = editor::output_duration(*project);
  PELKO_FUZZ_CHECK(!(seconds < 0), fmt::format("output of {} s", seconds));
  for (bool music : {false, true})
    for (bool sound : {false, true}) {
      auto graph = editor::build_filter_graph(*project, music, {.has_sound = sound});
      PELKO_FUZZ_CHECK(!graph.graph.empty() && !graph.video_label.empty() && !graph.audio_label.empty(), graph.graph);
    }
  return 0;
}
