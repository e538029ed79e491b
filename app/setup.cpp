#include "app/setup.h"

#include "base/log.h"
#include "features/hotkeys/hotkeys.h"
#include "features/profiles/profiles.h"
#include "features/session/sessions.h"
#include "features/settings/settings.h"

namespace pelko::app {

bool invoke_handler(const command::CommandTable& table, command::Invocation inv) {
  return command::dispatch_command(table, std::move(inv));
}

void install_module_hooks(AppContext& context) {
  settings::set_hotkey_rebinder([](const host::AppHandle& app) { return hotkeys::bind_hotkeys(app); });
  hotkeys::set_save_clip_handler([&context] { return context.sessions.request_replay_save(); });
}

void setup_application(host::Application& app, AppContext& context) {
  (void)context;  // not yet used by every subsystem
  auto handle = app.handle();
  settings::grant_clip_directory_scope(handle);
  profiles::seed_default_profile();
  if (auto bound = hotkeys::bind_hotkeys(handle); !bound) log::warn(log::kTarget, "hotkeys: {}", bound.error());
  (void)app.show_main_window();
}

}  // namespace pelko::app
