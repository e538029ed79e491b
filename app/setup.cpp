#include "app/setup.h"

#include "base/log.h"
#include "features/hotkeys/hotkeys.h"
#include "features/profiles/profiles.h"
#include "features/settings/settings.h"

namespace pelko::app {

bool invoke_handler(const rpc::CommandTable& table, thread::TaskPool& tasks, settings::SettingsStore& settings,
                    invocation::Invocation inv) {
  const host_api::AppHandle app = inv.app;
  const bool handled = rpc::dispatch_command(table, tasks, std::move(inv));
  // After a call rather than when the file is moved: setup may keep one aside before
  // the page listens, and the page's first call shows that it does by then.
  for (auto& text : settings.kept_aside().take())
    if (app.events) (void)app.events->emit("settings:kept-aside", json::Json(std::move(text)));
  return handled;
}

void setup_application(host::Application& app, AppContext& context) {
  auto handle = app.handle();
  context.settings.grant_clip_directory_scope(handle);
  profiles::seed_default_profile(context.profiles);
  context.sessions.remove_leftovers();
  if (auto bound = context.hotkeys.bind(handle, context.settings.load()); !bound)
    log::warn(log::kTarget, "hotkeys: {}", bound.error());
  if (!app.show_main_window()) log::warn(log::kTarget, "there is no main window to show");
}

}  // namespace pelko::app
