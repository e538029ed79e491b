/*
 * Checks switching autostart on and off through a desktop entry file. The fixture points
 * XDG_CONFIG_HOME at a folder of its own, so the real user's settings stay untouched, and the
 * tests compare what the functions report with what is on disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "features/autostart/autostart.h"
#include "base/fs.h"

namespace {

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pelko-autostart-" + std::to_string(::getpid()));
    // Clears leftovers of an earlier process with the same id. The folder is not created again, so
    // enabling has to create the whole path.
    std::filesystem::remove_all(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path entry() const { return dir_ / "autostart" / "pelko-clips.desktop"; }
  std::filesystem::path dir_;
};

TEST_F(AutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  using namespace pelko::autostart;
  EXPECT_FALSE(*is_autostart_enabled());
  ASSERT_TRUE(enable_autostart("/usr/bin/pelko-clips"));
  EXPECT_EQ(*pelko::fs::read_file(entry()),
            "[Desktop Entry]\nType=Application\nName=Pelko Clips\n"
            "Comment=Pelko Clips - instant replay clipping for games\nExec=/usr/bin/pelko-clips\n"
            "Icon=pelko-clips\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_TRUE(*is_autostart_enabled());
  ASSERT_TRUE(disable_autostart());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_FALSE(*is_autostart_enabled());
  EXPECT_TRUE(disable_autostart());  // already off: not an error
}

TEST_F(AutostartTest, TheDesktopsSwitchesTurnItOff) {
  using namespace pelko::autostart;
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    ASSERT_TRUE(enable_autostart("/usr/bin/pelko-clips"));
    // The line lands after the generated text. In the second pass the key therefore appears twice,
    // first true and then false, and the entry must count as off.
    std::ofstream(entry(), std::ios::app) << line << "\n";
    EXPECT_FALSE(*is_autostart_enabled()) << line;
  }
}

TEST_F(AutostartTest, AnExecutablePathWithBlanksIsQuoted) {
  EXPECT_NE(pelko::autostart::autostart_entry_text("/opt/Pelko Clips/pelko-clips")
                .find("Exec=\"/opt/Pelko Clips/pelko-clips\"\n"),
            std::string::npos);
}

}  // namespace
