#include "app/run_app.h"

#include "app/command_registry.h"
#include "app/configuration.h"
#include "app/setup.h"
#include "base/desktop_session.h"
#include "base/log.h"
#include "features/session/sessions.h"

#include <fmt/format.h>
#include <glib-unix.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string_view>

namespace pelko::app {

// Log-out (SIGHUP, SIGTERM), kill and Ctrl+C end the loop as closing the window does, so
// the same shutdown finishes a running recording. GLib notes the signal in its handler and
// runs the callback on the main loop. Later signals are held until the process ends:
// a second one must not cut the finishing short. Children get default dispositions and
// an empty mask from base/posix, whatever is installed here.
class QuitOnSignals {
 public:
  explicit QuitOnSignals(host::Application& app) : app_(&app) {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      entries_[i] = {this, kSignals[i]};
      g_unix_signal_add(kSignals[i], on_signal, &entries_[i]);
    }
  }

  // The loop has ended for good: the application may go. The handlers stay, holding
  // later signals.
  void forget_application() { app_ = nullptr; }

  // Once shutdown is done: ends the process by the signal that asked for the end, so
  // the parent sees why it ended; else gives back `status` for main to return.
  int end_status(int status) const {
    if (received_ != 0) {
      std::fflush(nullptr);
      std::signal(received_, SIG_DFL);
      std::raise(received_);
      status = 128 + received_;
    }
    return status;
  }

 private:
  static constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};
  struct Entry {
    QuitOnSignals* owner = nullptr;
    int number = 0;
  };

  static gboolean on_signal(gpointer data) {
    const auto& entry = *static_cast<Entry*>(data);
    auto& self = *entry.owner;
    if (self.received_ == 0 && self.app_) {
      self.received_ = entry.number;
      log::info(log::kTarget, "signal {} received: closing", entry.number);
      self.app_->quit(128 + entry.number);
    }
    return G_SOURCE_CONTINUE;
  }

  host::Application* app_;
  std::array<Entry, kSignals.size()> entries_{};
  int received_ = 0;
};

int run_app(int argc, char** argv) {
  // A write to a pipe nobody reads any more (the terminal or journal behind stderr went
  // away) fails with EPIPE instead of ending the program, from the first line logged.
  std::signal(SIGPIPE, SIG_IGN);
  log::install_from_environment();

  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") automation = true;

  auto config = build_configuration_on_own_thread(automation);
  if (!config) {
    fmt::print(stderr, "{}\n", config.error());
    return 101;
  }

  auto context = std::make_unique<AppContext>();
  const rpc::CommandTable table = build_command_table(*context);
  for (const auto& name : table.repeated_names()) log::warn(log::kTarget, "command {} is registered twice", name);

  auto& tasks = context->tasks;
  auto& settings = context->settings;
  auto app = host::Application::build(
      std::move(*config),
      [&table, &tasks, &settings](invocation::Invocation inv) {
        return invoke_handler(table, tasks, settings, std::move(inv));
      },
      argc, argv);
  if (!app) {
    fmt::print(stderr, "error while running Pelko Clips: {}\n", app.error());
    return 101;
  }
  log::info(log::kTarget, "{} session: capture through {}", desktop_session::name(desktop_session::current()),
            desktop_session::current() == desktop_session::Kind::Wayland ? "the screen-cast portal and PipeWire"
                                                                         : "the X server");
  QuitOnSignals signals(**app);
  int status = (*app)->run([&context](host::Application& a) { setup_application(a, *context); });
  signals.forget_application();
  // Shutdown, in order. The loop has ended and dialogs still waited on were answered
  // "cancelled". A recording still running would otherwise be left without its index
  // and sidecar.
  context->sessions.stop_at_exit();
  // The task pool's workers, then the export job (cancelled), are joined: they report
  // through the host, which goes after them, joining the updater first.
  context.reset();
  app->reset();
  return signals.end_status(status);
}

}  // namespace pelko::app
