#include "rpc/hotkeys.h"

#include "rpc/args.h"
#include "rpc/respond.h"
#include "features/hotkeys/hotkeys.h"

namespace pelko::hotkeys {

void register_commands(command::CommandTable& table, HotkeyBinder& binder, const settings::SettingsStore& settings) {
  table.add("validate_hotkey", command::CommandKind::Sync, [&binder, &settings](command::Invocation& inv) {
    auto combo = command::string_arg(inv, "combo");
    if (!combo) return command::respond_error(inv, std::move(combo.error()));
    command::respond_unit(inv, binder.validate(inv.app, *combo, settings.load()));
  });
  table.add("apply_hotkeys", command::CommandKind::Sync, [&binder, &settings](command::Invocation& inv) {
    command::respond_unit(inv, binder.bind(inv.app, settings.load()));
  });
  // What the page tells the user about the hotkeys; binds nothing.
  table.add("hotkey_status", command::CommandKind::Sync, [&binder](command::Invocation& inv) {
    auto s = binder.status();
    auto text_or_null = [](const std::optional<std::string>& t) { return t ? json::Json(*t) : json::Json(nullptr); };
    json::Json bound = json::Json::object();
    const char* keys[] = {"recordHotkey", "toggleBufferHotkey", "saveClipHotkey", "showHotkey"};
    for (std::size_t i = 0; i < s.bound.size(); ++i) bound[keys[i]] = text_or_null(s.bound[i]);
    command::respond_json(inv, json::Json{{"notice", text_or_null(s.notice)},
                                          {"failures", text_or_null(s.failures)},
                                          {"bound", std::move(bound)}});
  });
}

}  // namespace pelko::hotkeys
