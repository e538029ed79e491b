#pragma once
// A private settings folder for one test suite: XDG_CONFIG_HOME points at a fresh
// temporary folder, which goes at the end. Build settings stores after it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace pelko::fakes {

class PrivateConfigHome {
 public:
  explicit PrivateConfigHome(const std::string& tag)
      : dir_(std::filesystem::temp_directory_path() / ("pelko-" + tag + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  ~PrivateConfigHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateConfigHome(const PrivateConfigHome&) = delete;
  PrivateConfigHome& operator=(const PrivateConfigHome&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace pelko::fakes
