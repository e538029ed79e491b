#include "app/run_app.h"

#include "app/command_registry.h"
#include "app/configuration.h"
#include "app/setup.h"
#include "base/log.h"
#include "features/session/sessions.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace pelko::app {

// Threads of running sessions and exports are not joined at exit: the process ends
// without static destruction, which those threads could still be using.
[[noreturn]] static void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void run_app(int argc, char** argv) {
  log::install_from_environment();

  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automation = true;

  auto config = build_configuration_on_own_thread(automation);
  if (!config) {
    fmt::print(stderr, "{}\n", config.error());
    end_process(101);
  }

  // Lives until the process ends; commands run on the main loop and task threads.
  static const command::CommandTable* table = new command::CommandTable(build_command_table());
  for (const auto& name : table->repeated_names()) log::warn(log::kTarget, "command {} is registered twice", name);
  install_module_hooks();

  auto app = host::Application::build(
      std::move(*config), [](command::Invocation inv) { return invoke_handler(*table, std::move(inv)); }, argc, argv);
  if (!app) {
    fmt::print(stderr, "error while running Pelko Clips: {}\n", app.error());
    end_process(101);
  }
  int status = (*app)->run(setup_application);
  // A recording still running would otherwise be left without its index and sidecar.
  session::stop_sessions_at_exit();
  end_process(status);
}

}  // namespace pelko::app
