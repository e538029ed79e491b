#pragma once
// The compiled-in configuration the host is built from (identity, window,
// content-security policy, the page's grants). Filled by start-up.
#include <string>
#include <vector>

namespace pelko::host {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string page = "index.html";
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool centered = true;
  bool decorations = false;
  bool dark = true;
};

// A source written as kAssetSources stands for both asset-protocol doors (the
// image scheme and the loopback media origin, whose port is known only at run time).
inline constexpr const char* kAssetSources = "<asset-protocol>";

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  std::vector<CspDirective> csp;
  // Bridge names of the framework facilities the page may call ("plugin:window|close").
  std::vector<std::string> granted;
  // Let WebKitWebDriver drive the main web view (--automation).
  bool automation = false;
};

// The policy text with the asset-protocol placeholder filled in.
std::string policy_text(const std::vector<CspDirective>& csp, const std::vector<std::string>& asset_sources);

}  // namespace pelko::host
