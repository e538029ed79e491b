/*
 * Checks the application's configuration and command table against lists kept elsewhere: the
 * host's facility names and the command names found in the page's client source. The table tests
 * declare the AppContext before the table built from it, so the context outlives the table. The
 * last test takes DISPLAY out of the process environment for one call.
 */
#include <gtest/gtest.h>

#include "fakes/config_home.h"
#include "fakes/invoke.h"
#include "host/application.h"
#include "app/command_registry.h"
#include "app/configuration.h"
#include "base/fs.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>

using namespace pelko;

TEST(Configuration, EveryGrantIsServedAndNothingElseIsGranted) {
  auto config = app::build_configuration(false);
  auto implemented = host::facility_names();
  for (const auto& name : config.granted)
    EXPECT_NE(std::find(implemented.begin(), implemented.end(), name), implemented.end()) << name;
  // These must stay ungranted even if the host serves them, which the loop above would let pass.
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
  for (auto args : {json::Json::object(), json::Json{{"x", 1}}, json::Json(nullptr)}) {
    auto reply = fakes::call(table, "app_version", args);
    ASSERT_TRUE(reply.ok());
    // The body is JSON text, so the version stands in quotes; PELKO_VERSION must be a string
    // literal for the pieces to join.
    EXPECT_EQ(reply.body(), "\"" PELKO_VERSION "\"");
  }
}

namespace {

// The page's command client is the one list of the commands: the table serves exactly the names it calls.
std::set<std::string> page_command_names() {
  auto text = fs::read_file(PELKO_SOURCE_DIR "/ui/src/api/commands.ts");
  EXPECT_TRUE(text) << text.error();
  std::set<std::string> names;
  // The EXPECT above records a failed read and goes on, as gtest's ASSERT macros need a void
  // function; the empty set then stops the caller.
  if (!text) return names;
  // Takes get_settings out of `call<Settings>('get_settings'`. The type argument may hold no `>`
  // of its own, and the name must be in single quotes.
  static const std::regex call{R"(call<[^>]*>\(\s*'([a-z_]+)')"};
  for (std::sregex_iterator it{text->begin(), text->end(), call}, end; it != end; ++it) names.insert((*it)[1].str());
  return names;
}

}  // namespace

TEST(CommandTable, HoldsThePageClientsCommandsWithTheirTasks) {
  // Tasks: the dialogs, and what may wait on the audio server, the session bus, a large clip folder
  // or the completion of a long recording's file.
  const std::set<std::string> tasks = {"pick_clip_directory", "pick_music",      "profile_export", "profile_import",
                                       "list_clips",          "reveal_clip",     "audio_sources",  "audio_manager",
                                       "set_output_volume",   "set_output_mute", "set_app_volume", "set_app_mute",
                                       "stop_recording"};
  const auto expected = page_command_names();
  ASSERT_TRUE(expected.contains("get_settings") && expected.contains("cancel_export"))
      << "the client's calls were not read";
  app::AppContext context;
  auto table = app::build_command_table(context);
  auto names = table.names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  EXPECT_TRUE(table.repeated_names().empty());
  for (const auto& name : names) {
    const auto* entry = table.find(name);
    // Checked both ways: a listed command that is no Task fails, and so does a Task missing from
    // the list.
    EXPECT_EQ(entry->kind == rpc::CommandKind::Task, tasks.contains(name)) << name;
  }
}

// A settings change reaches the context's binder: without a display its refusal comes back.
TEST(Context, TheSettingsStoreBindsThroughTheContextsHotkeys) {
  fakes::PrivateConfigHome config_home("context");
  std::optional<std::string> display;
  // Copied, because unsetenv may invalidate the pointer from getenv; the optional tells an unset
  // variable from an empty one.
  if (const char* d = std::getenv("DISPLAY")) display = d;
  ::unsetenv("DISPLAY");
  app::AppContext context;
  auto bound = context.settings.rebind_hotkeys({});
  // Restored before the assertion, which returns on failure and would leave later tests in this
  // process without DISPLAY.
  if (display) ::setenv("DISPLAY", display->c_str(), 1);
  ASSERT_FALSE(bound);
  // This rfind gives 0 only for a prefix, so the text after the semicolon is left open.
  EXPECT_EQ(bound.error().rfind("Alt+F9: global shortcuts need an X11 display, and DISPLAY is not set; ", 0), 0u)
      << bound.error();
}
