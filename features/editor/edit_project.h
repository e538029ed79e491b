#pragma once
// The page's description of an edit of one clip, read from export_edit's `project`.
#include "base/json.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pelko::editor {

struct Segment {
  double start_sec = 0;
  double end_sec = 0;
  double speed = 1;
};

struct Music {
  std::string path;
  double volume = 1;
};

struct EditProject {
  std::string source_path;
  std::vector<Segment> segments;
  double original_volume = 1;
  std::optional<Music> music;
  double fade_in_sec = 0;
  double fade_out_sec = 0;
};

// Object (unknown keys skipped) or array in field order. The error is the reader's
// message: "missing field `x`", "invalid type: {}, expected {}", "invalid length ...".
std::expected<EditProject, std::string> read_edit_project(const json::Json& value);

}  // namespace pelko::editor
