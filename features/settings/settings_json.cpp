/*
 * Converts the settings and audio records to JSON and back, driven by one table per record, its
 * Layout, so that the writer and the readers agree on keys and order. Writing walks the table and
 * recurses into nested records and lists. Reading turns the table into an array of fields for
 * read_record, which calls back into read_value for each member found. The same templates read
 * JSON text and command arguments.
 */
#include "features/settings/settings_json.h"

#include "features/settings/record_reader.h"

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace pelko::settings {

using json::Json;

namespace {

// A member of a record and its key in the JSON forms.
template <auto Member>
struct Key {
  // The member pointer is part of the type, which lets read_member be instantiated for one member
  // as a plain function; only the name is a runtime value.
  static constexpr auto member = Member;
  std::string_view name;
};

// Each record's keys in declaration order, its name in messages and, for records that
// may be partial, its defaults: the writer and both readers follow these.
template <typename Record>
struct Layout;

// Without `defaults` a source must be complete: an object lacking `muted` is refused. In the array
// form the order of `keys` decides which item fills which member, so reordering them changes what
// such input means.
template <>
struct Layout<AudioSource> {
  static constexpr std::string_view name = "AudioSource";
  static constexpr std::tuple keys{Key<&AudioSource::id>{"id"}, Key<&AudioSource::label>{"label"},
                                   Key<&AudioSource::volume>{"volume"}, Key<&AudioSource::muted>{"muted"}};
};

// Has no `defaults` either, and one bad entry in `sources` refuses the whole preset.
template <>
struct Layout<AudioPreset> {
  static constexpr std::string_view name = "AudioPreset";
  static constexpr std::tuple keys{Key<&AudioPreset::name>{"name"}, Key<&AudioPreset::sources>{"sources"}};
};

// May be partial: an object with only `sampleRate` keeps the other five members from
// default_audio_settings.
template <>
struct Layout<AudioSettings> {
  static constexpr std::string_view name = "AudioSettings";
  static constexpr auto defaults = &default_audio_settings;
  static constexpr std::tuple keys{
      Key<&AudioSettings::enabled>{"enabled"},   Key<&AudioSettings::sample_rate>{"sampleRate"},
      Key<&AudioSettings::channels>{"channels"}, Key<&AudioSettings::bitrate_kbps>{"bitrateKbps"},
      Key<&AudioSettings::sources>{"sources"},   Key<&AudioSettings::presets>{"presets"}};
};

// May be partial too. A given `audio` object starts again from the audio defaults, not from the
// `audio` that default_settings filled in. A member of Settings without a key here is neither
// written nor read.
template <>
struct Layout<Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto defaults = &default_settings;
  static constexpr std::tuple keys{Key<&Settings::clip_directory>{"clipDirectory"},
                                   Key<&Settings::fps>{"fps"},
                                   Key<&Settings::bitrate_mbps>{"bitrateMbps"},
                                   Key<&Settings::codec>{"codec"},
                                   Key<&Settings::replay_seconds>{"replaySeconds"},
                                   Key<&Settings::capture_height>{"captureHeight"},
                                   Key<&Settings::capture_cursor>{"captureCursor"},
                                   Key<&Settings::record_hotkey>{"recordHotkey"},
                                   Key<&Settings::show_hotkey>{"showHotkey"},
                                   Key<&Settings::save_clip_hotkey>{"saveClipHotkey"},
                                   Key<&Settings::toggle_buffer_hotkey>{"toggleBufferHotkey"},
                                   Key<&Settings::replay_target_id>{"replayTargetId"},
                                   Key<&Settings::sound_cues>{"soundCues"},
                                   Key<&Settings::autostart_replay>{"autostartReplay"},
                                   Key<&Settings::active_profile>{"activeProfile"},
                                   Key<&Settings::audio>{"audio"}};
};

// Holds for types with a Layout; others, such as bool or std::string, are given to Json directly.
template <typename T>
concept Record = requires {
  Layout<T>::keys;
};

// `volume` prints with the float's own digits.
Json to_json_value(float v) { return json::f32_value(v); }
// Declared ahead of the list overload because the audio records live in another namespace, where
// argument-dependent lookup would not find it for a list's elements.
template <typename T>
Json to_json_value(const T& v);
template <typename T>
Json to_json_value(const std::vector<T>& items) {
  // Made an array at once, so that an empty list is written as [] and not as null.
  Json a = Json::array();
  for (const auto& item : items) a.push_back(to_json_value(item));
  return a;
}
template <typename T>
Json to_json_value(const T& v) {
  if constexpr (Record<T>) {
    Json j = Json::object();
    // One assignment per key, in table order: a source sets `id`, `label`, `volume`, then `muted`.
    // Each member's type picks the overload, so `volume` goes to the float one.
    std::apply([&](const auto&... key) { ((j[std::string(key.name)] = to_json_value(v.*key.member)), ...); },
               Layout<T>::keys);
    return j;
  } else {
    return Json(v);
  }
}

}  // namespace

Json settings_to_json(const Settings& s) { return to_json_value(s); }

std::string serialize_settings(const Settings& s) { return json::to_compact(settings_to_json(s)); }
std::string serialize_settings_pretty(const Settings& s) { return json::to_pretty(settings_to_json(s)); }

// Record readers. The settings record's lives in this namespace so that the list
// reader finds it by argument-dependent lookup; the audio records' are declared in
// record_reader.h.
template <typename V>
Status read_value(const V& v, Settings& out);

namespace {

template <typename V, typename T>
Status read_field(const V& v, T& out) {
  return read_value(v, out);
}

// Every member of a record gets its own function, yet all share one signature, so Field can hold
// them as plain function pointers.
template <typename V, typename R, typename K>
Status read_member(const V& v, R& record) {
  return read_field(v, record.*K::member);
}

// The record by its layout: every key of it, or with defaults for what is missing.
template <Record R, typename V>
Status read_by_layout(const V& v, R& out) {
  // Built at compile time in the order of `keys`, which read_record also uses as the positions of
  // the array form.
  static constexpr auto fields = std::apply(
      [](auto... key) {
        return std::array<Field<R, V>, sizeof...(key)>{{{key.name, &read_member<V, R, decltype(key)>}...}};
      },
      Layout<R>::keys);
  R (*defaults)() = nullptr;
  // Stays null for AudioSource and AudioPreset, which makes read_record demand every field.
  if constexpr (requires { Layout<R>::defaults; }) defaults = Layout<R>::defaults;
  auto result = read_record<R>(v, Layout<R>::name, fields, defaults);
  if (!result) return std::unexpected(std::move(result.error()));
  // Assigned only once the whole record was read, so a failure leaves `out` as it was.
  out = std::move(*result);
  return {};
}

}  // namespace

template <typename V, AudioRecord R>
Status read_value(const V& v, R& out) {
  return read_by_layout(v, out);
}

template <typename V>
Status read_value(const V& v, Settings& out) {
  return read_by_layout(v, out);
}

std::expected<Settings, std::string> read_settings(const json::JsonNode& node) {
  Settings s;
  if (auto r = read_value(node, s); !r) return std::unexpected(std::move(r.error()));
  return s;
}

std::expected<Settings, std::string> parse_settings(std::string_view text) {
  // The node keeps text positions, so an error in a record can say where in the text it is.
  auto node = json::parse_json_text(text);
  if (!node) return std::unexpected(std::move(node.error()));
  return read_settings(*node);
}

std::expected<Settings, std::string> read_settings_value(const json::Json& value) {
  Settings s;
  // ArgView only points at `value`, which is enough because reading ends within this call.
  if (auto r = read_value(ArgView{&value}, s); !r) return std::unexpected(std::move(r.error()));
  return s;
}

}  // namespace pelko::settings
