#include <gtest/gtest.h>

#include "fakes/config_home.h"
#include "fakes/invoke.h"
#include "host/application.h"
#include "app/command_registry.h"
#include "app/configuration.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>

using namespace pelko;

TEST(Configuration, EveryGrantIsServedAndNothingElseIsGranted) {
  auto config = app::build_configuration(false);
  auto implemented = host::facility_names();
  for (const auto& name : config.granted)
    EXPECT_NE(std::find(implemented.begin(), implemented.end(), name), implemented.end()) << name;
  for (const char* refused :
       {"plugin:window|show", "plugin:window|hide", "plugin:window|set_focus", "plugin:window|unminimize",
        "plugin:window|set_title", "plugin:window|create", "plugin:global-shortcut|register", "plugin:opener|open_path",
        "plugin:webview|create_webview"})
    EXPECT_EQ(std::find(config.granted.begin(), config.granted.end(), refused), config.granted.end()) << refused;
}

TEST(Configuration, BuiltOnItsOwnThreadLikeInline) {
  auto built = app::build_configuration_on_own_thread(true);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->window.title, "Pelko Clips");
  EXPECT_EQ(built->granted, app::build_configuration(true).granted);
  EXPECT_TRUE(built->automation);
}

TEST(CommandTable, AppVersionIgnoresItsArguments) {
  app::AppContext context;
  auto table = app::build_command_table(context);
  for (auto args : {command::Json::object(), command::Json{{"x", 1}}, command::Json(nullptr)}) {
    auto reply = fakes::call(table, "app_version", args);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.body(), "\"" PELKO_VERSION "\"");
  }
}

TEST(CommandTable, HoldsTheFortyOneCommandsWithTheirTasks) {
  // Tasks: the dialogs, and what may wait on the audio server, the session bus, a large clip folder
  // or the completion of a long recording's file.
  const std::set<std::string> tasks = {"pick_clip_directory", "pick_music",      "profile_export", "profile_import",
                                       "list_clips",          "reveal_clip",     "audio_sources",  "audio_manager",
                                       "set_output_volume",   "set_output_mute", "set_app_volume", "set_app_mute",
                                       "stop_recording"};
  const std::set<std::string> expected = {
      "get_settings",        "set_settings",   "pick_clip_directory", "profiles_list",   "profile_save",
      "profile_apply",       "profile_delete", "profile_duplicate",   "profile_export",  "profile_import",
      "app_version",         "list_encoders",  "validate_hotkey",     "apply_hotkeys",   "capture_targets",
      "start_replay",        "stop_replay",    "save_replay",         "replay_status",   "is_replay_running",
      "start_recording",     "stop_recording", "recording_status",    "is_recording",    "audio_sources",
      "audio_manager",       "audio_levels",   "set_output_volume",   "set_output_mute", "set_app_volume",
      "set_app_mute",        "list_clips",     "delete_clip",         "open_clip",       "reveal_clip",
      "open_clip_directory", "pick_music",     "editor_available",    "export_edit",     "export_status",
      "cancel_export",       "hotkey_status"};
  ASSERT_EQ(expected.size(), 42u);
  app::AppContext context;
  auto table = app::build_command_table(context);
  auto names = table.names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  EXPECT_TRUE(table.repeated_names().empty());
  for (const auto& name : names) {
    const auto* entry = table.find(name);
    EXPECT_EQ(entry->kind == command::CommandKind::Task, tasks.contains(name)) << name;
  }
}

// A settings change reaches the context's binder: without a display its refusal comes back.
TEST(Context, TheSettingsStoreBindsThroughTheContextsHotkeys) {
  fakes::PrivateConfigHome config_home("context");
  std::optional<std::string> display;
  if (const char* d = std::getenv("DISPLAY")) display = d;
  ::unsetenv("DISPLAY");
  app::AppContext context;
  auto bound = context.settings.rebind_hotkeys({});
  if (display) ::setenv("DISPLAY", display->c_str(), 1);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().rfind("Alt+F9: global shortcuts need an X11 display, and DISPLAY is not set; ", 0), 0u)
      << bound.error();
}
