#pragma once
#include "shell/config.h"

#include <expected>
#include <string>

namespace pelko::app {

inline constexpr const char* kProductName = "Pelko Clips";
inline constexpr const char* kVersion = "0.2.1";

// The compiled-in configuration: identity, the "main" window, the page's
// content-security policy and the facilities granted to it.
shell::Config build_configuration(bool automation);

// Builds it on a thread of its own with an 8 MiB stack and waits for it.
std::expected<shell::Config, std::string> build_configuration_on_own_thread(bool automation);

}  // namespace pelko::app
