#pragma once

namespace pelko::app {

// Start-up: logger, configuration, window and page, setup, then the event loop; when
// the main window closes, the shutdown. Returns the exit status for main. When a signal
// asked for the end, raises it again once shutdown is done and does not return.
int run_app(int argc, char** argv);

}  // namespace pelko::app
