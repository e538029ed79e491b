/*
 * Filters log messages by target and level and writes them to standard error through spdlog.
 * Filter::parse turns comma-separated text into directives, and Filter::enabled picks the one that
 * decides for a target. Filter and logger sit in one process-wide state: install() replaces both
 * under an exclusive lock, while readers share it. write() applies no filter, so the check has to
 * be made through enabled(), and it drops messages until install() has run.
 */
#include "base/log.h"

#include "base/text.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace pelko::log {

namespace {

// nullopt means an unknown word and differs from 0, which is "off"; Filter::parse relies on this
// to tell a lone level from a lone target.
std::optional<int> parse_level(std::string_view s) {
  const std::string l = text::ascii_lower(s);
  if (l == "off") return 0;
  if (l == "error") return 1;
  if (l == "warn" || l == "warning") return 2;
  if (l == "info") return 3;
  if (l == "debug") return 4;
  if (l == "trace") return 5;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Matches whole path segments: "app" covers "app" and "app::net" but not "apple".
bool target_matches(std::string_view prefix, std::string_view target) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// The mutex guards both other members. The logger is null until install().
struct State {
  std::shared_mutex mutex;
  Filter filter = Filter::parse(kDefaultFilter);
  std::shared_ptr<spdlog::logger> logger;
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

}  // namespace

Filter Filter::parse(std::string_view text) {
  Filter f;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    // The rest is cut off before any `continue` below; otherwise a skipped part would be read
    // again forever.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        f.directives_.push_back({std::nullopt, *lvl});
      } else {
        f.directives_.push_back({std::string(part), 5});  // a bare target: everything for it
      }
      continue;
    }
    auto target = trim(part.substr(0, eq));
    auto lvl = parse_level(trim(part.substr(eq + 1)));
    // A directive with an unknown level, such as "net=loud", is dropped without a message.
    if (!lvl) continue;
    if (target.empty())
      f.directives_.push_back({std::nullopt, *lvl});
    else
      f.directives_.push_back({std::string(target), *lvl});
  }
  return f;
}

// The longest matching target wins, and the later one among equals. With
// "info,app=warn,app::net=trace", app::net::tcp gets trace, app::ui warn and other targets info.
// If nothing applies, the message is disabled.
bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  const Directive* bare = nullptr;
  for (const auto& d : directives_) {
    if (!d.target)
      bare = &d;
    else if (target_matches(*d.target, target) && (!best || d.target->size() >= best->target->size()))
      best = &d;
  }
  if (!best) best = bare;
  return best && static_cast<int>(level) <= best->max_level;
}

Style parse_style(const char* value) {
  if (!value) return Style::Auto;
  std::string_view v(value);
  if (v == "always") return Style::Always;
  if (v == "never") return Style::Never;
  return Style::Auto;
}

void install(std::string_view filter, Style style) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.filter = Filter::parse(filter);
  auto mode = style == Style::Always  ? spdlog::color_mode::always
              : style == Style::Never ? spdlog::color_mode::never
                                      : spdlog::color_mode::automatic;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  s.logger = std::make_shared<spdlog::logger>("pelko", sink);
  // spdlog's own default level would drop debug and trace messages; letting all through leaves the
  // choice to Filter.
  s.logger->set_level(spdlog::level::trace);
  // The literal Z in the pattern is true because UTC is requested; spdlog otherwise formats local
  // time.
  s.logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
  s.logger->flush_on(spdlog::level::trace);
}

void install_from_environment() {
  const char* f = std::getenv("PELKO_CLIPS_LOG");
  // A variable set to empty text is not the same as an unset one: it gives no directives, which
  // disables everything.
  install(f ? std::string_view(f) : kDefaultFilter, parse_style(std::getenv("PELKO_CLIPS_LOG_STYLE")));
}

bool enabled(std::string_view target, Level level) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  return s.filter.enabled(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
  auto& s = state();
  // Held through the log call, so install() cannot swap the logger in the middle of a message.
  std::shared_lock lock(s.mutex);
  if (!s.logger) return;
  auto lvl = level == Level::Error   ? spdlog::level::err
             : level == Level::Warn  ? spdlog::level::warn
             : level == Level::Info  ? spdlog::level::info
             : level == Level::Debug ? spdlog::level::debug
                                     : spdlog::level::trace;
  // The message is passed as an argument, so braces inside it are not taken for format fields.
  s.logger->log(lvl, "{}: {}", target, message);
}

}  // namespace pelko::log
