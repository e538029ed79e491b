#pragma once
// The levels the running session's mixer last published, for the page's meters.
//
// One map per program (the application context owns it); the mixer publishes on its
// thread after every block, the levels command copies on the main thread, the session's
// stop clears it. Every call takes the map's one lock, briefly; any thread.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelko::audio {

// Source id → level, in the order the mixer's sources first named the id.
using LevelTable = std::vector<std::pair<std::string, float>>;

class LevelMap {
 public:
  // A copy of the published table; none when no mixer has published since the last clear.
  std::optional<LevelTable> copy() const;
  void publish(LevelTable table);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<LevelTable> table_;
};

}  // namespace pelko::audio
