#pragma once
// A shortcut facility and an event sink that record what the hotkeys do.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/host_api.h"
#include "features/hotkeys/shortcut.h"

namespace pelko::hotkeys::testing {

// The error text, or "(success)", for comparing refusals without undefined access.
inline std::string error_of(const std::expected<void, std::string>& r) {
  return r ? std::string("(success)") : r.error();
}

struct SentEvent {
  std::string name;
  json::Json payload;
};

class RecordingEvents : public host_api::EventEmitter {
 public:
  std::expected<void, std::string> emit(std::string_view name, const json::Json& payload) override {
    sent.push_back({std::string(name), payload});
    return {};
  }
  std::vector<SentEvent> sent;
};

// Behaves like a system facility: refuses what "another program" holds and,
// like our X backend, a combination this program already holds.
class FakeFacility : public ShortcutFacility {
 public:
  std::optional<std::string> unavailable() const override { return why_unavailable; }
  std::expected<void, std::string> unregister_all() override {
    ++unregister_all_calls;
    held.clear();
    return {};
  }
  std::expected<void, std::string> register_shortcut(const Shortcut& s, ShortcutCallback cb) override {
    if (why_unavailable) return std::unexpected(*why_unavailable);
    if (std::find(taken_elsewhere.begin(), taken_elsewhere.end(), s) != taken_elsewhere.end())
      return std::unexpected(std::string("held by another program"));
    if (find(s)) return std::unexpected(std::string("already registered"));
    held.push_back({s, std::move(cb)});
    return {};
  }
  std::expected<void, std::string> unregister(const Shortcut& s) override {
    auto it = std::find_if(held.begin(), held.end(), [&](const Entry& e) { return e.shortcut == s; });
    if (it == held.end()) return std::unexpected(std::string("not registered"));
    held.erase(it);
    return {};
  }

  // Simulates the key state change of a held combination; false when not held.
  bool press(const std::string& combo, KeyState state = KeyState::Pressed) {
    auto s = parse_shortcut(combo);
    if (!s) return false;
    const Entry* e = find(*s);
    if (!e) return false;
    if (e->callback) e->callback(*s, state);
    return true;
  }
  bool holds(const std::string& combo) const {
    auto s = parse_shortcut(combo);
    return s && find(*s);
  }

  struct Entry {
    Shortcut shortcut;
    ShortcutCallback callback;
  };
  std::vector<Entry> held;
  std::vector<Shortcut> taken_elsewhere;
  std::optional<std::string> why_unavailable;
  int unregister_all_calls = 0;

 private:
  const Entry* find(const Shortcut& s) const {
    for (const auto& e : held)
      if (e.shortcut == s) return &e;
    return nullptr;
  }
};

}  // namespace pelko::hotkeys::testing
