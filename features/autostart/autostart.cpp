/*
 * Start at log-on is kept as one small desktop entry under the user's configuration folder, and
 * that file is the only state. Enabling writes it whole, disabling removes it, and the query
 * parses it again, so switches made by hand or by the desktop are seen too. The three operations
 * resolve the path anew through autostart_entry_path and fail when no configuration folder is
 * known.
 */
#include "features/autostart/autostart.h"

#include "base/fs.h"

#include <fstream>
#include <sstream>

namespace pelko::autostart {

std::expected<std::filesystem::path, std::string> autostart_entry_path() {
  auto cfg = fs::config_home();
  if (!cfg) return std::unexpected(std::string("HOME is not set"));
  return *cfg / "autostart" / "pelko-clips.desktop";
}

// Desktop-entry Exec quoting: a path with reserved characters goes in double quotes
// with '"', '`', '$' and '\' escaped.
static std::string exec_quote(const std::string& path) {
  // A path free of these characters goes in bare; the quoting and second escaping below then have
  // nothing to do.
  if (path.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos) return path;
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  // The value itself is a desktop-entry string: backslashes are escaped once more.
  std::string escaped;
  // Both passes matter: /opt/my $app becomes "/opt/my \$app" after quoting and "/opt/my \\$app"
  // here. A reader undoes the string escape first, then the Exec quoting.
  for (char c : out) {
    if (c == '\\')
      escaped += "\\\\";
    else
      escaped.push_back(c);
  }
  return escaped;
}

std::string autostart_entry_text(const std::filesystem::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Pelko Clips\n"
         "Comment=Pelko Clips - instant replay clipping for games\n"
         "Exec=" +
         exec_quote(executable.string()) +
         "\n"
         "Icon=pelko-clips\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> enable_autostart(const std::filesystem::path& executable) {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // A folder that already exists is no error here, so enabling again simply rewrites the entry.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("could not create the autostart folder: " + fs::os_error_text(ec));
  auto written = fs::write_file_atomic(*path, autostart_entry_text(executable));
  if (!written) return std::unexpected("could not write the autostart entry: " + written.error());
  return {};
}

std::expected<void, std::string> disable_autostart() {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  std::filesystem::remove(*path, ec);
  if (ec) return std::unexpected("could not remove the autostart entry: " + fs::os_error_text(ec));
  return {};
}

std::expected<bool, std::string> is_autostart_enabled() {
  auto path = autostart_entry_path();
  if (!path) return std::unexpected(path.error());
  auto text = fs::read_file(*path);
  // An entry that cannot be read counts as switched off, not as an error.
  if (!text) return false;
  std::istringstream in(*text);
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Keys count only inside this group; any other header, such as that of an action group, ends
      // it.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

}  // namespace pelko::autostart
