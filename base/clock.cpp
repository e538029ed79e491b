/*
 * Turns the system's monotonic clock into a single tick count.
 */
#include "base/clock.h"

#include <time.h>

namespace pelko::clock {

std::int64_t monotonic_now_100ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 2 s and 350 ns give 20,000,003: the division drops the last 50 ns.
  return static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

}  // namespace pelko::clock
