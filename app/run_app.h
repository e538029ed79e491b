#pragma once

namespace pelko::app {

// Start-up: logger, configuration, window and page, setup, then the event loop.
// Never returns; the process ends when the main window closes.
[[noreturn]] void run_app(int argc, char** argv);

}  // namespace pelko::app
