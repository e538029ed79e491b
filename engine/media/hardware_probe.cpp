/*
 * Keeps one yes-or-no answer per encoder name behind a mutex.
 */
#include "engine/media/hardware_probe.h"

namespace pelko::media {

bool HardwareProbe::usable(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto known = known_.find(name);
  // Probing under the lock stops two threads from probing one name twice, but other callers wait
  // meanwhile.
  if (known == known_.end()) known = known_.emplace(std::string(name), hardware_encoder_opens(name)).first;
  return known->second;
}

void HardwareProbe::mark_failed(std::string_view name) {
  std::lock_guard lock(mutex_);
  // Overwrites an earlier true answer, which emplace would keep.
  known_.insert_or_assign(std::string(name), false);
}

}  // namespace pelko::media
