#pragma once
// settings.json and profiles.json that the program could not read are never
// overwritten: before the next write the file is renamed aside, beside itself, and
// the page is told once where it went.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::settings {

// Notices for the page, one per file kept aside, until they are taken. Any thread.
class KeptAsideNotices {
 public:
  void add(std::string text);
  // The notices not taken yet, oldest first; each is given out once.
  std::vector<std::string> take();

 private:
  std::mutex lock_;
  std::vector<std::string> texts_;
};

// Before `path` is replaced: a non-empty regular file there that cannot be read as
// UTF-8 text, or whose text `readable` refuses, is renamed to
// "<name>.unreadable-<UTC time, YYYYMMDDTHHMMSSZ>" in the same folder ("-2", "-3", ...
// after the time when that name is taken), the move is logged and a notice saying
// "<name> could not be read, so <consequence>; the file is kept as <new path>" is
// added. A missing or empty file, or anything but a regular file, is left alone. The
// error (the system's text) is given only when such a file could not be moved; it
// must then not be replaced.
std::expected<void, std::string> keep_aside_if_unreadable(const std::filesystem::path& path,
                                                          bool (*readable)(std::string_view text),
                                                          std::string_view consequence, KeptAsideNotices& notices);

}  // namespace pelko::settings
