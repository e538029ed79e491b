#include "app/setup.h"

#include "base/log.h"
#include "features/hotkeys/hotkeys.h"
#include "features/profiles/profiles.h"
#include "features/settings/settings.h"

namespace pelko::app {

bool invoke_handler(const command::CommandTable& table, command::TaskPool& tasks, command::Invocation inv) {
  return command::dispatch_command(table, tasks, std::move(inv));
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
