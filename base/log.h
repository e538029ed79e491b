#pragma once
// The program's one logger: standard error, one line per record, filtered by
// target-and-level directives ("pelko_clips_lib=info", "debug", "off",
// "pelko_clips_lib::hotkeys=trace,warn").
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

inline constexpr std::string_view kTarget = "pelko_clips_lib";
inline constexpr std::string_view kHotkeysTarget = "pelko_clips_lib::hotkeys";
inline constexpr std::string_view kDefaultFilter = "pelko_clips_lib=info";

struct Directive {
  std::optional<std::string> target;  // none: applies to every target
  int max_level = 0;                  // 0 = off, else the highest Level shown
};

class Filter {
 public:
  static Filter parse(std::string_view text);
  // The most specific directive (longest matching target prefix, at "::" bounds) wins;
  // a target no directive names is silent.
  bool enabled(std::string_view target, Level level) const;

 private:
  std::vector<Directive> directives_;
};

enum class Style { Auto, Always, Never };
Style parse_style(const char* value);

// Installs the process's logger from the filter and style texts
// (PELKO_CLIPS_LOG and PELKO_CLIPS_LOG_STYLE when called by start-up).
void install(std::string_view filter, Style style);
void install_from_environment();

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

template <typename... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(target, Level::Error)) write(target, Level::Error, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(target, Level::Warn)) write(target, Level::Warn, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(target, Level::Info)) write(target, Level::Info, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(target, Level::Debug)) write(target, Level::Debug, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace pelko::log
