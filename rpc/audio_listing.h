#pragma once
// The replies of audio_sources, audio_manager and audio_levels, built from what
// the server reported (server.h) and from the level map (level_map.h).
#include "engine/audio/level_map.h"
#include "engine/audio/server.h"
#include "base/json.h"

#include <optional>

namespace pelko::rpc {

using json::Json;

// desktop, mic, then one "proc:<exe>" per executable (first stream decides), the
// program's own executable left out.
Json audio_sources_reply(const audio::AudioServerView& view);

struct AudioAppEntry {
  std::uint32_t pid = 0;
  std::string name;
  std::string label;
  float volume = 1.0f;
  bool muted = false;
  float peak = 0.0f;
  bool active = false;
};

// Active first, then higher peak (IEEE total order), then lower-cased label.
bool compare_audio_apps(const AudioAppEntry& a, const AudioAppEntry& b);

// {output, apps}: one entry per stream, stably sorted with compare_audio_apps.
Json audio_manager_reply(const audio::AudioServerView& view);

// Source id → level (null when not finite); {} without a map.
Json audio_levels_reply(const std::optional<audio::LevelTable>& levels);

}  // namespace pelko::rpc
