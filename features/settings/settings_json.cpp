#include "features/settings/settings_json.h"

#include "features/settings/record_reader.h"

namespace pelko::settings {

using json::Json;

namespace {

Json source_to_json(const AudioSource& s) {
  Json j = Json::object();
  j["id"] = s.id;
  j["label"] = s.label;
  j["volume"] = json::f32_value(s.volume);
  j["muted"] = s.muted;
  return j;
}

Json sources_to_json(const std::vector<AudioSource>& sources) {
  Json a = Json::array();
  for (const auto& s : sources) a.push_back(source_to_json(s));
  return a;
}

Json audio_to_json(const AudioSettings& a) {
  Json j = Json::object();
  j["enabled"] = a.enabled;
  j["sampleRate"] = a.sample_rate;
  j["channels"] = a.channels;
  j["bitrateKbps"] = a.bitrate_kbps;
  j["sources"] = sources_to_json(a.sources);
  Json presets = Json::array();
  for (const auto& p : a.presets) {
    Json pj = Json::object();
    pj["name"] = p.name;
    pj["sources"] = sources_to_json(p.sources);
    presets.push_back(std::move(pj));
  }
  j["presets"] = std::move(presets);
  return j;
}

}  // namespace

Json settings_to_json(const Settings& s) {
  Json j = Json::object();
  j["clipDirectory"] = s.clip_directory;
  j["fps"] = s.fps;
  j["bitrateMbps"] = s.bitrate_mbps;
  j["codec"] = s.codec;
  j["replaySeconds"] = s.replay_seconds;
  j["captureHeight"] = s.capture_height;
  j["captureCursor"] = s.capture_cursor;
  j["recordHotkey"] = s.record_hotkey;
  j["showHotkey"] = s.show_hotkey;
  j["saveClipHotkey"] = s.save_clip_hotkey;
  j["toggleBufferHotkey"] = s.toggle_buffer_hotkey;
  j["replayTargetId"] = s.replay_target_id;
  j["soundCues"] = s.sound_cues;
  j["autostartReplay"] = s.autostart_replay;
  j["activeProfile"] = s.active_profile;
  j["audio"] = audio_to_json(s.audio);
  return j;
}

std::string serialize_settings(const Settings& s) { return json::to_compact(settings_to_json(s)); }
std::string serialize_settings_pretty(const Settings& s) { return json::to_pretty(settings_to_json(s)); }

// Record readers. The settings record's lives in this namespace so that the list
// reader finds it by argument-dependent lookup; the audio records' are declared in
// record_reader.h.
template <typename V>
reader::Status read_value(const V& v, Settings& out);

namespace {

template <typename T>
reader::Status store(std::expected<T, std::string> result, T& out) {
  if (!result) return std::unexpected(std::move(result.error()));
  out = std::move(*result);
  return {};
}

// A field reader: reads the member's value into `Member` of the record.
#define PELKO_FIELD(Record, key, member)                                       \
  reader::Field<Record, V> {                                                   \
    key, [](const V& value, Record& r) { return read_field(value, r.member); } \
  }

template <typename V, typename T>
reader::Status read_field(const V& v, T& out) {
  using reader::read_value;
  return read_value(v, out);
}

}  // namespace

template <typename V>
reader::Status reader::read_value(const V& v, AudioSource& out) {
  static constexpr std::array<reader::Field<AudioSource, V>, 4> fields{{
      PELKO_FIELD(AudioSource, "id", id),
      PELKO_FIELD(AudioSource, "label", label),
      PELKO_FIELD(AudioSource, "volume", volume),
      PELKO_FIELD(AudioSource, "muted", muted),
  }};
  return store(reader::read_record<AudioSource>(v, "AudioSource", fields, nullptr), out);
}

template <typename V>
reader::Status reader::read_value(const V& v, AudioPreset& out) {
  static constexpr std::array<reader::Field<AudioPreset, V>, 2> fields{{
      PELKO_FIELD(AudioPreset, "name", name),
      PELKO_FIELD(AudioPreset, "sources", sources),
  }};
  return store(reader::read_record<AudioPreset>(v, "AudioPreset", fields, nullptr), out);
}

template <typename V>
reader::Status reader::read_value(const V& v, AudioSettings& out) {
  static constexpr std::array<reader::Field<AudioSettings, V>, 6> fields{{
      PELKO_FIELD(AudioSettings, "enabled", enabled),
      PELKO_FIELD(AudioSettings, "sampleRate", sample_rate),
      PELKO_FIELD(AudioSettings, "channels", channels),
      PELKO_FIELD(AudioSettings, "bitrateKbps", bitrate_kbps),
      PELKO_FIELD(AudioSettings, "sources", sources),
      PELKO_FIELD(AudioSettings, "presets", presets),
  }};
  return store(reader::read_record<AudioSettings>(v, "AudioSettings", fields, &default_audio_settings), out);
}

template <typename V>
reader::Status read_value(const V& v, Settings& out) {
  static constexpr std::array<reader::Field<Settings, V>, 16> fields{{
      PELKO_FIELD(Settings, "clipDirectory", clip_directory),
      PELKO_FIELD(Settings, "fps", fps),
      PELKO_FIELD(Settings, "bitrateMbps", bitrate_mbps),
      PELKO_FIELD(Settings, "codec", codec),
      PELKO_FIELD(Settings, "replaySeconds", replay_seconds),
      PELKO_FIELD(Settings, "captureHeight", capture_height),
      PELKO_FIELD(Settings, "captureCursor", capture_cursor),
      PELKO_FIELD(Settings, "recordHotkey", record_hotkey),
      PELKO_FIELD(Settings, "showHotkey", show_hotkey),
      PELKO_FIELD(Settings, "saveClipHotkey", save_clip_hotkey),
      PELKO_FIELD(Settings, "toggleBufferHotkey", toggle_buffer_hotkey),
      PELKO_FIELD(Settings, "replayTargetId", replay_target_id),
      PELKO_FIELD(Settings, "soundCues", sound_cues),
      PELKO_FIELD(Settings, "autostartReplay", autostart_replay),
      PELKO_FIELD(Settings, "activeProfile", active_profile),
      PELKO_FIELD(Settings, "audio", audio),
  }};
  return store(reader::read_record<Settings>(v, "Settings", fields, &default_settings), out);
}

#undef PELKO_FIELD

std::expected<Settings, std::string> read_settings(const JsonNode& node) {
  Settings s;
  if (auto r = read_value(node, s); !r) return std::unexpected(std::move(r.error()));
  return s;
}

std::expected<Settings, std::string> parse_settings(std::string_view text) {
  auto node = parse_json_text(text);
  if (!node) return std::unexpected(std::move(node.error()));
  return read_settings(*node);
}

std::expected<Settings, std::string> read_settings_value(const json::Json& value) {
  Settings s;
  if (auto r = read_value(reader::ArgView{&value}, s); !r) return std::unexpected(std::move(r.error()));
  return s;
}

}  // namespace pelko::settings
