#pragma once
// UTF-8 checks for names and texts that come from the file system or FFmpeg.
#include <string>
#include <string_view>

namespace pelko::clips {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace pelko::clips
