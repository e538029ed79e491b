// Fails on an include that points up the floors or into another folder's backend, and on
// a namespace that does not name its file's folders (the rule in namespace_rule.h).
//
// Floors, bottom up: base, engine, features, then rpc and host side by side, then app.
// A file may include its own floor and the floors below; rpc and host never include
// each other. A backend folder (x11/, pulse/, libav/, posix/) is included only by its
// own files.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <sstream>
#include <vector>

#include "namespace_rule.h"

namespace fs = std::filesystem;

namespace {

const std::map<std::string, int> kFloors = {{"base", 0}, {"engine", 1}, {"features", 2},
                                            {"rpc", 3},  {"host", 3},   {"app", 4}};
const std::vector<std::string> kBackends = {"x11", "pulse", "libav", "posix"};

std::string floor_of(const fs::path& rel) { return rel.begin()->string(); }

// The backend folder a path lies in ("engine/capture/x11"), or "".
std::string backend_of(const fs::path& rel) {
  fs::path dir;
  for (const auto& part : rel.parent_path()) {
    dir /= part;
    for (const auto& b : kBackends)
      if (part == b) return dir.string();
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: pelko_layer_check <source folder>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::map<std::string, int> files_per_floor;
  int includes = 0;
  int namespaces = 0;
  std::size_t namespace_faults = 0;
  std::vector<std::string> faults;
  for (const auto& [floor, rank] : kFloors) {
    if (!fs::is_directory(root / floor)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / floor)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      const fs::path rel = fs::relative(entry.path(), root);
      ++files_per_floor[floor];
      std::ifstream in(entry.path());
      std::stringstream whole;
      whole << in.rdbuf();
      for (const auto& ns : pelko::layers::declared_namespaces(whole.str())) {
        if (ns.forward_declarations_only) continue;
        ++namespaces;
        if (pelko::layers::namespace_fits_path(ns.name, rel)) continue;
        ++namespace_faults;
        faults.push_back(rel.string() + ":" + std::to_string(ns.line) + ": namespace " + ns.name +
                         " (its parts are not folders of the path)");
      }
      std::istringstream lines(whole.str());
      std::string line;
      int number = 0;
      while (std::getline(lines, line)) {
        ++number;
        std::smatch m;
        if (!std::regex_search(line, m, include_line)) continue;
        const fs::path target = m[1].str();
        auto target_floor = kFloors.find(floor_of(target));
        if (target_floor == kFloors.end()) continue;  // not a project path
        ++includes;
        const std::string where = rel.string() + ":" + std::to_string(number) + ": includes " + target.string();
        if (!fs::exists(root / target)) faults.push_back(where + " (no such file)");
        const int target_rank = target_floor->second;
        if (target_rank > rank)
          faults.push_back(where + " (up from " + floor + " to " + target_floor->first + ")");
        else if (target_rank == rank && target_floor->first != floor)
          faults.push_back(where + " (" + floor + " and " + target_floor->first + " are side by side)");
        const std::string backend = backend_of(target);
        if (!backend.empty() && backend_of(rel) != backend)
          faults.push_back(where + " (" + backend + " is a backend: only its own files include it)");
      }
    }
  }
  for (const auto& f : faults) std::cout << f << "\n";
  for (const auto& [floor, n] : files_per_floor) std::cout << floor << ": " << n << " files\n";
  std::cout << includes << " project includes, " << faults.size() - namespace_faults << " against the floors\n";
  std::cout << namespaces << " named namespaces, " << namespace_faults << " not naming their folders\n";
  return faults.empty() ? 0 : 1;
}
