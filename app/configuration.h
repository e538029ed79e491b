#pragma once
#include "base/version.h"
#include "host/config.h"

#include <expected>
#include <string>

namespace pelko::app {

inline constexpr const char* kProductName = "Pelko Clips";
using pelko::kVersion;

// The compiled-in configuration: identity, the "main" window, the page's
// content-security policy and the facilities granted to it.
host::Config build_configuration(bool automation);

// Builds it on a thread of its own with an 8 MiB stack and waits for it.
std::expected<host::Config, std::string> build_configuration_on_own_thread(bool automation);

}  // namespace pelko::app
