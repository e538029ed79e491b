#pragma once
// Executable-name rules shared by the source lookup and the listings.
#include <string>
#include <string_view>

namespace pelko::audio {

// The program's own executable, left out of audio_sources.
inline constexpr std::string_view kOwnExecutable = "pelko-clips";

// ASCII letters compared without case; every other byte and the length must match.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool is_own_executable(std::string_view name);
// Removes ".exe" from the end while the text ends with it (case-sensitive).
std::string trim_exe_suffix(std::string_view name);
// Unicode lower-case mapping of UTF-8 text; bytes that are not UTF-8 stay as they are.
std::string unicode_lower(std::string_view text);

}  // namespace pelko::audio
