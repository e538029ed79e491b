#pragma once
// The desktop shell: the "main" window with its web view and page, the page's
// scheme, the asset protocol's two doors, the command bridge, events, dialogs and
// the framework facilities granted to the page. GTK 3 + WebKitGTK 4.1.
//
// Threading: build(), run() and show_main_window() belong to the main thread. The
// AppHandle's emitter, scope and dialogs may be used from any thread (dialogs never
// from the main thread: they block until the user closes them).
#include "base/host_api.h"
#include "host/config.h"
#include "base/invocation.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pelko::host {

// The bridge names of the framework facilities this shell implements (a granted
// name it does not implement would be refused).
std::vector<std::string> facility_names();

// Answers whether the name was a command; a known command replies exactly once.
using CommandHandler = std::function<bool(invocation::Invocation)>;

class Application {
 public:
  // Opens the display and prepares the web context and the media door.
  // Fails when no display can be opened or the loopback socket cannot be bound.
  static std::expected<std::unique_ptr<Application>, std::string> build(Config config, CommandHandler handler, int argc,
                                                                        char** argv);
  ~Application();

  host_api::AppHandle handle();

  // Creates the "main" window with its web view, calls `setup` once the event loop
  // runs, then serves the loop until the main window closes or the page ends the
  // process. Returns the exit status; the media door is closed by then.
  int run(std::function<void(Application&)> setup);

  // Ends the loop as closing the main window does; run() then returns `status`.
  // Main thread, while run() serves the loop.
  void quit(int status);

  // Shows the main window (setup step); false when there is none.
  bool show_main_window();

  struct Impl;

 private:
  explicit Application(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelko::host
