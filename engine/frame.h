#pragma once
// A captured frame as the capture thread hands it to a session's handler.
#include "base/clock.h"

#include <cstdint>

namespace pelko::engine {

// X gives 32-bit pixels as B, G, R, X bytes; the alpha byte carries no meaning.
enum class ColorFormat { Bgra8 };

using clock::monotonic_now_100ns;

// Valid only during the handler call that receives it.
struct Frame {
  const std::uint8_t* data = nullptr;  // top row first
  int width = 0;
  int height = 0;
  int stride = 0;                         // bytes per row, at least width * 4
  std::int64_t system_relative_time = 0;  // CLOCK_MONOTONIC, 100 ns units
  ColorFormat format = ColorFormat::Bgra8;
};

}  // namespace pelko::engine
