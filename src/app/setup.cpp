#include "src/app/setup.h"

#include "src/common/log.h"
#include "src/settings/settings.h"

#if __has_include("src/hotkeys/hotkeys.h")
#include "src/hotkeys/hotkeys.h"
#define PELKO_HAVE_HOTKEYS 1
#endif
#if __has_include("src/session/sessions.h")
#include "src/session/sessions.h"
#define PELKO_HAVE_SESSIONS 1
#endif
#if __has_include("src/profiles/profiles.h")
#include "src/profiles/profiles.h"
#define PELKO_HAVE_PROFILES 1
#endif

namespace pelko::app {

bool invoke_handler(const command::CommandTable& table, command::Invocation inv) {
  return command::dispatch_command(table, std::move(inv));
}

void install_module_hooks() {
#ifdef PELKO_HAVE_HOTKEYS
  settings::set_hotkey_rebinder([](const shell::AppHandle& app) { return hotkeys::bind_hotkeys(app); });
#ifdef PELKO_HAVE_SESSIONS
  hotkeys::set_save_clip_handler([] { return session::request_replay_save(); });
#endif
#endif
}

// Hook: the profile store seeds itself with a default profile when empty.
static void seed_profiles() {
#ifdef PELKO_HAVE_PROFILES
  profiles::seed_default_profile();
#endif
}

// Hook: the global hotkeys from the settings; a failure is logged and start-up goes on.
static void bind_global_hotkeys(const shell::AppHandle& app) {
#ifdef PELKO_HAVE_HOTKEYS
  if (auto bound = hotkeys::bind_hotkeys(app); !bound) log::warn(log::kTarget, "hotkeys: {}", bound.error());
#else
  (void)app;
#endif
}

void setup_application(shell::Application& app) {
  auto handle = app.handle();
  settings::grant_clip_directory_scope(handle);
  seed_profiles();
  bind_global_hotkeys(handle);
  (void)app.show_main_window();
}

}  // namespace pelko::app
