/*
 * Copies, replaces or drops the whole table under one lock, so a reader never sees two publishes
 * mixed.
 */
#include "engine/audio/level_map.h"

namespace pelko::audio {

std::optional<LevelTable> LevelMap::copy() const {
  std::lock_guard guard(mutex_);
  return table_;
}

void LevelMap::publish(LevelTable table) {
  std::lock_guard guard(mutex_);
  table_ = std::move(table);
}

void LevelMap::clear() {
  std::lock_guard guard(mutex_);
  table_.reset();
}

}  // namespace pelko::audio
