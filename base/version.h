#pragma once
// The program's version, from the build's project version.
#ifndef PELKO_VERSION
#error "PELKO_VERSION comes from the build"
#endif

namespace pelko {

inline constexpr const char* kVersion = PELKO_VERSION;

}  // namespace pelko
