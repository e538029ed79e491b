#include <gtest/gtest.h>

#include "fakes/invoke.h"
#include "shell/application.h"
#include "src/app/command_registry.h"
#include "src/app/configuration.h"

#include <algorithm>

using namespace pelko;

TEST(Configuration, EveryGrantIsServedAndNothingElseIsGranted) {
  auto config = app::build_configuration(false);
  auto implemented = shell::facility_names();
  for (const auto& name : config.granted)
    EXPECT_NE(std::find(implemented.begin(), implemented.end(), name), implemented.end()) << name;
  for (const char* refused : {"plugin:window|show", "plugin:window|hide", "plugin:window|set_focus",
                              "plugin:window|unminimize", "plugin:window|set_title", "plugin:window|create",
                              "plugin:global-shortcut|register", "plugin:opener|open_path",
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
  auto table = app::build_command_table();
  for (auto args : {command::Json::object(), command::Json{{"x", 1}}, command::Json(nullptr)}) {
    auto reply = fakes::call(table, "app_version", args);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.body(), "\"0.2.1\"");
  }
}
