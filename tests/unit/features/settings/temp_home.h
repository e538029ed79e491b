#pragma once
// Points HOME and XDG_CONFIG_HOME at a fresh temporary folder for one test, so no
// test sees the user's files or another test's. Each test builds its own settings
// store, so no cache outlives a test either.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "features/settings/settings.h"

namespace pelko::test_support {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pelko-settings-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    home = root / "home";
    config = root / "config";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void unset_home() {
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  std::filesystem::path app_folder() const { return config / "Pelko Clips"; }
  std::filesystem::path settings_file() const { return app_folder() / "settings.json"; }
  std::filesystem::path profiles_file() const { return app_folder() / "profiles.json"; }
  std::string default_clip_text() const { return (home / "Videos" / "Pelko Clips").string(); }

  void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(fs::write_file_atomic(path, bytes).has_value());
  }
  std::string read(const std::filesystem::path& path) {
    auto text = fs::read_file(path);
    return text ? *text : std::string("<missing>");
  }

  std::filesystem::path root, home, config;
};

}  // namespace pelko::test_support
