/*
 * Builds the JSON replies for the audio commands from data already collected, without contacting
 * the server. The source list merges streams by executable, while the manager list keeps one entry
 * per stream and sorts them with compare_audio_apps. Both use the "proc:" form for an executable,
 * which lets an app entry point to its source.
 */
#include "rpc/audio_listing.h"

#include "engine/audio/names.h"

#include <algorithm>
#include <bit>
#include <set>

namespace pelko::rpc {

static Json source_entry(std::string id, std::string label, std::string detail, const char* kind, bool active) {
  Json e = Json::object();
  e["id"] = std::move(id);
  e["label"] = std::move(label);
  e["detail"] = std::move(detail);
  e["kind"] = kind;
  e["active"] = active;
  return e;
}

Json audio_sources_reply(const audio::AudioServerView& view) {
  Json items = Json::array();
  if (view.output) items.push_back(source_entry("desktop", "Desktop audio", view.output->name, "desktop", true));
  if (view.input_name) items.push_back(source_entry("mic", "Microphone", *view.input_name, "mic", true));
  std::set<std::string> seen;
  for (const auto& stream : view.playing) {
    if (audio::is_own_executable(stream.name)) continue;
    // insert reports false for a name already seen, so "Foo.exe" and "foo.EXE" give one entry. It
    // keeps the first stream's spelling and active flag, even if a later stream is active.
    if (!seen.insert(audio::unicode_lower(stream.name)).second) continue;
    items.push_back(
        source_entry("proc:" + stream.name, audio::trim_exe_suffix(stream.name), stream.name, "app", stream.active));
  }
  return items;
}

// Maps a float's bits to an integer whose order is the IEEE 754 total order.
static std::int32_t total_order_key(float f) {
  auto bits = std::bit_cast<std::int32_t>(f);
  // For a negative float the mask is 0x7FFFFFFF, which flips all bits but the sign so that larger
  // magnitudes sort lower; otherwise the mask is 0. Thus -0.0 (0x80000000) becomes -1, just below
  // +0.0 at 0.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

bool compare_audio_apps(const AudioAppEntry& a, const AudioAppEntry& b) {
  if (a.active != b.active) return a.active;
  // Comparing floats directly would break the strict weak ordering that sorting requires as soon
  // as a peak is NaN; the integer keys order every value.
  auto pa = total_order_key(a.peak), pb = total_order_key(b.peak);
  if (pa != pb) return pa > pb;
  return audio::unicode_lower(a.label) < audio::unicode_lower(b.label);  // std::string compares bytes as unsigned
}

Json audio_manager_reply(const audio::AudioServerView& view) {
  Json reply = Json::object();
  if (view.output) {
    Json out = Json::object();
    out["name"] = view.output->name;
    out["volume"] = json::f32_value(view.output->volume);
    out["muted"] = view.output->muted;
    out["peak"] = json::f32_value(view.output->peak);
    reply["output"] = std::move(out);
  } else {
    // The key stays present with null when there is no default output.
    reply["output"] = nullptr;
  }
  std::vector<AudioAppEntry> apps;
  for (const auto& s : view.playing)
    apps.push_back(AudioAppEntry{s.pid, s.name, audio::trim_exe_suffix(s.name), s.volume, s.muted, s.peak, s.active});
  std::stable_sort(apps.begin(), apps.end(), compare_audio_apps);
  Json list = Json::array();
  for (const auto& app : apps) {
    Json e = Json::object();
    e["pid"] = app.pid;
    e["id"] = "app:" + std::to_string(app.pid);
    // Two processes of one executable differ in id but share this sourceId.
    e["sourceId"] = "proc:" + app.name;
    e["name"] = app.name;
    e["label"] = app.label;
    e["volume"] = json::f32_value(app.volume);
    e["muted"] = app.muted;
    e["peak"] = json::f32_value(app.peak);
    e["active"] = app.active;
    list.push_back(std::move(e));
  }
  reply["apps"] = std::move(list);
  return reply;
}

Json audio_levels_reply(const std::optional<audio::LevelTable>& levels) {
  Json reply = Json::object();
  if (levels)
    for (const auto& [id, level] : *levels) reply[id] = json::f32_value(level);
  return reply;
}

}  // namespace pelko::rpc
