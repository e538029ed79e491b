/*
 * Turns a JSON value into an EditProject, stopping at the first problem with its message. Each
 * record type is described by a table of Field entries whose readers write straight into the
 * record being built; read_record matches the JSON against that table by name or by position.
 * Segments and music are records themselves, so their readers go through read_record again. A
 * half-filled project is never returned: the error takes its place.
 */
#include "features/editor/edit_project.h"

#include "base/json_read.h"

#include <fmt/format.h>

#include <functional>
#include <span>

namespace pelko::editor {

using json::Json;

namespace {

using ReadField = std::function<std::expected<void, std::string>(const Json&)>;

// `read` holds a reference to its target, so a table must not be used after the record it fills is
// gone.
struct Field {
  const char* name;
  bool required;
  ReadField read;
};

// The usual rules for records with named fields, in object or array form.
std::expected<void, std::string> read_record(const Json& v, std::string_view record, std::span<const Field> fields) {
  if (v.is_array()) {
    // Elements are read before the length is judged, so a wrong type is reported ahead of a wrong
    // length. `required` plays no part here: a five-element project fails, and one without music
    // needs null in fourth place.
    std::size_t n = std::min(v.size(), fields.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (auto r = fields[i].read(v[i]); !r) return r;
    }
    if (v.size() < fields.size())
      return std::unexpected(
          fmt::format("invalid length {}, expected {} with {} elements", v.size(), record, fields.size()));
    if (v.size() > fields.size())
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return {};
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, record));
  std::vector<bool> seen(fields.size(), false);
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (it.key() != fields[i].name) continue;
      if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", fields[i].name));
      seen[i] = true;
      if (auto r = fields[i].read(it.value()); !r) return r;
    }
  }
  // Runs after the keys are read, so a bad value is reported before a missing field, and among
  // missing ones the first in table order is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
  }
  return {};
}

// Integers count as numbers, so 2 is stored as 2.0; the range is not checked here.
ReadField number(double& out) {
  return [&out](const Json& v) -> std::expected<void, std::string> {
    if (!v.is_number()) return std::unexpected(json::invalid_type(v, "f64"));
    out = v.get<double>();
    return {};
  };
}

ReadField text(std::string& out) {
  return [&out](const Json& v) -> std::expected<void, std::string> {
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
    out = v.get<std::string>();
    return {};
  };
}

std::expected<Segment, std::string> read_segment(const Json& v) {
  Segment s;
  // Table order is the array form's layout: [1.5, 4, 2] is start 1.5, end 4, speed 2. Reordering
  // entries changes what such input means.
  const Field fields[] = {
      {"startSec", true, number(s.start_sec)}, {"endSec", true, number(s.end_sec)}, {"speed", true, number(s.speed)}};
  if (auto r = read_record(v, "struct Segment", fields); !r) return std::unexpected(r.error());
  return s;
}

std::expected<Music, std::string> read_music(const Json& v) {
  Music m;
  const Field fields[] = {{"path", true, text(m.path)}, {"volume", true, number(m.volume)}};
  if (auto r = read_record(v, "struct Music", fields); !r) return std::unexpected(r.error());
  return m;
}

}  // namespace

std::expected<EditProject, std::string> read_edit_project(const Json& value) {
  EditProject p;
  auto segments = [&p](const Json& v) -> std::expected<void, std::string> {
    if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
    p.segments.clear();
    for (const auto& item : v) {
      auto s = read_segment(item);
      if (!s) return std::unexpected(s.error());
      p.segments.push_back(*s);
    }
    return {};
  };
  auto music = [&p](const Json& v) -> std::expected<void, std::string> {
    // In the object form, null and an absent key come to the same: no music.
    if (v.is_null()) {
      p.music.reset();
      return {};
    }
    auto m = read_music(v);
    if (!m) return std::unexpected(m.error());
    p.music = std::move(*m);
    return {};
  };
  const Field fields[] = {
      {"sourcePath", true, text(p.source_path)},           {"segments", true, segments},
      {"originalVolume", true, number(p.original_volume)}, {"music", false, music},
      {"fadeInSec", true, number(p.fade_in_sec)},          {"fadeOutSec", true, number(p.fade_out_sec)}};
  if (auto r = read_record(value, "struct EditProject", fields); !r) return std::unexpected(r.error());
  return p;
}

}  // namespace pelko::editor
