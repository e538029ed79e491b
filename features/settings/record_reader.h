#pragma once
// The record readers' engine, shared by the settings record, the profile store and
// profile files. One set of rules serves two inputs: a JsonNode from JSON text
// (messages carry a text position; repeated keys are seen) and a parsed command
// argument (nlohmann value; no positions).
//
// A record is read from an object (members by key, unknown keys skipped, a repeated
// record key refused) or from an array (fields in declaration order). Records with
// defaults take them for what is missing; the others need every field.
#include "base/json_read.h"
#include "base/json_text.h"
#include "engine/audio/audio_settings.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::settings {

using json::Json;
using Status = std::expected<void, std::string>;

// A command argument's value.
struct ArgView {
  const Json* value;
};

inline bool is_array(const json::JsonNode& v) { return v.shape == json::JsonNode::Shape::Array; }
inline bool is_object(const json::JsonNode& v) { return v.shape == json::JsonNode::Shape::Object; }
inline const Json& scalar(const json::JsonNode& v) { return v.scalar; }
inline json::TextPosition begin_of(const json::JsonNode& v) { return v.begin; }
inline json::TextPosition end_of(const json::JsonNode& v) { return v.end; }
inline std::size_t item_count(const json::JsonNode& v) { return v.items.size(); }
inline const json::JsonNode& item(const json::JsonNode& v, std::size_t i) { return v.items[i]; }
template <typename F>
Status for_each_member(const json::JsonNode& v, F&& f) {
  for (std::size_t i = 0; i < v.keys.size(); ++i)
    if (auto r = f(std::string_view(v.keys[i]), v.values[i], v.key_positions[i]); !r) return r;
  return {};
}
inline constexpr bool from_text(const json::JsonNode&) { return true; }

inline bool is_array(const ArgView& v) { return v.value->is_array(); }
inline bool is_object(const ArgView& v) { return v.value->is_object(); }
inline const Json& scalar(const ArgView& v) { return *v.value; }
inline json::TextPosition begin_of(const ArgView&) { return {}; }
inline json::TextPosition end_of(const ArgView&) { return {}; }
inline std::size_t item_count(const ArgView& v) { return v.value->size(); }
inline ArgView item(const ArgView& v, std::size_t i) { return {&(*v.value)[i]}; }
template <typename F>
Status for_each_member(const ArgView& v, F&& f) {
  for (auto it = v.value->begin(); it != v.value->end(); ++it)
    if (auto r = f(std::string_view(it.key()), ArgView{&it.value()}, json::TextPosition{}); !r) return r;
  return {};
}
inline constexpr bool from_text(const ArgView&) { return false; }

template <typename V>
std::string unexpected_of(const V& v) {
  if (is_array(v)) return "sequence";
  if (is_object(v)) return "map";
  return json::unexpected_text(scalar(v));
}

template <typename V>
std::unexpected<std::string> fail_at(const V& v, std::string message) {
  return std::unexpected(json::at_position(std::move(message), begin_of(v)));
}

template <typename V>
std::unexpected<std::string> type_error(const V& v, std::string_view expected) {
  return fail_at(v, fmt::format("invalid type: {}, expected {}", unexpected_of(v), expected));
}

template <typename V>
Status read_value(const V& v, std::string& out) {
  if (is_array(v) || is_object(v) || !scalar(v).is_string()) return type_error(v, "a string");
  out = scalar(v).template get<std::string>();
  return {};
}

template <typename V>
Status read_value(const V& v, bool& out) {
  if (is_array(v) || is_object(v) || !scalar(v).is_boolean()) return type_error(v, "a boolean");
  out = scalar(v).template get<bool>();
  return {};
}

template <typename V>
Status read_value(const V& v, std::uint32_t& out) {
  if (is_array(v) || is_object(v)) return type_error(v, "u32");
  auto n = json::json_to_u32(scalar(v));
  if (!n) return fail_at(v, n.error());
  out = *n;
  return {};
}

// Any number, to the nearest float. One beyond the float range is refused: no
// file could hold the infinity it would become.
template <typename V>
Status read_value(const V& v, float& out) {
  if (is_array(v) || is_object(v)) return type_error(v, "f32");
  auto f = json::json_number_to_f32(scalar(v));
  if (!f) return fail_at(v, f.error());
  if (std::isinf(*f)) return fail_at(v, json::invalid_value(scalar(v), "f32"));
  out = *f;
  return {};
}

// The audio records' reader (settings_json.cpp). Declared here, before the list
// reader, because their types live in the audio engine's namespace, where
// argument-dependent lookup would not find a reader of the settings.
template <typename R>
concept AudioRecord =
    std::same_as<R, audio::AudioSource> || std::same_as<R, audio::AudioPreset> || std::same_as<R, audio::AudioSettings>;
template <typename V, AudioRecord R>
Status read_value(const V& v, R& out);

template <typename V, typename T>
Status read_value(const V& v, std::vector<T>& out) {
  if (!is_array(v)) return type_error(v, "a sequence");
  std::vector<T> items;
  items.reserve(item_count(v));
  for (std::size_t i = 0; i < item_count(v); ++i) {
    T element{};
    if (auto r = read_value(item(v, i), element); !r) return r;
    items.push_back(std::move(element));
  }
  out = std::move(items);
  return {};
}

template <typename T, typename V>
struct Field {
  std::string_view key;
  Status (*read)(const V&, T&);
};

// `defaults` null: every field is required.
template <typename T, typename V, std::size_t N>
std::expected<T, std::string> read_record(const V& v, std::string_view name, const std::array<Field<T, V>, N>& fields,
                                          T (*defaults)()) {
  T record = defaults ? defaults() : T{};
  if (is_object(v)) {
    std::array<bool, N> seen{};
    auto read = for_each_member(v, [&](std::string_view key, const auto& value, json::TextPosition key_at) -> Status {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != key) continue;
        if (seen[i]) return std::unexpected(json::at_position(fmt::format("duplicate field `{}`", key), key_at));
        seen[i] = true;
        return fields[i].read(value, record);
      }
      return {};
    });
    if (!read) return std::unexpected(read.error());
    if (!defaults) {
      for (std::size_t i = 0; i < N; ++i)
        if (!seen[i])
          return std::unexpected(json::at_position(fmt::format("missing field `{}`", fields[i].key), end_of(v)));
    }
    return record;
  }
  if (is_array(v)) {
    const std::size_t n = item_count(v);
    for (std::size_t i = 0; i < n && i < N; ++i)
      if (auto r = fields[i].read(item(v, i), record); !r) return std::unexpected(r.error());
    if (n < N && !defaults)
      return std::unexpected(json::at_position(
          fmt::format("invalid length {}, expected struct {} with {} elements", n, name, N), end_of(v)));
    if (n > N) {
      if (from_text(v)) return fail_at(item(v, N), "trailing characters");
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", n));
    }
    return record;
  }
  return type_error(v, fmt::format("struct {}", name));
}

}  // namespace pelko::settings
