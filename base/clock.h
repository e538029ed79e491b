#pragma once
// The program's one time base.
#include <cstdint>

namespace pelko::clock {

// 100 ns units on CLOCK_MONOTONIC.
std::int64_t monotonic_now_100ns();

}  // namespace pelko::clock
