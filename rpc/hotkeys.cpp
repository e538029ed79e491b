/*
 * Lets the page check one key combination, bind the saved ones and ask how the binding stands. The
 * bodies share one binder, and the first two load the settings afresh on each call, so a changed
 * hotkey has to be saved before apply_hotkeys can bind it. The binder and the settings store are
 * captured by reference and must outlive the table.
 */
#include "rpc/hotkeys.h"

#include "rpc/args.h"
#include "rpc/respond.h"
#include "features/hotkeys/hotkeys.h"

namespace pelko::rpc {

void register_hotkey_commands(CommandTable& table, hotkeys::HotkeyBinder& binder,
                              const settings::SettingsStore& settings) {
  table.add("validate_hotkey", CommandKind::Sync, [&binder, &settings](invocation::Invocation& inv) {
    auto combo = string_arg(inv, "combo");
    if (!combo) return respond_error(inv, std::move(combo.error()));
    respond_unit(inv, binder.validate(inv.app, *combo, settings.load()));
  });
  table.add("apply_hotkeys", CommandKind::Sync, [&binder, &settings](invocation::Invocation& inv) {
    respond_unit(inv, binder.bind(inv.app, settings.load()));
  });
  // What the page tells the user about the hotkeys; binds nothing.
  table.add("hotkey_status", CommandKind::Sync, [&binder](invocation::Invocation& inv) {
    auto s = binder.status();
    auto text_or_null = [](const std::optional<std::string>& t) { return t ? json::Json(*t) : json::Json(nullptr); };
    json::Json bound = json::Json::object();
    // Names for the slots of bound, matched by position: slot 2 goes out as saveClipHotkey. The
    // order must follow the binder's, and bound may hold at most four.
    const char* keys[] = {"recordHotkey", "toggleBufferHotkey", "saveClipHotkey", "showHotkey"};
    for (std::size_t i = 0; i < s.bound.size(); ++i) bound[keys[i]] = text_or_null(s.bound[i]);
    respond_json(inv, json::Json{{"notice", text_or_null(s.notice)},
                                 {"failures", text_or_null(s.failures)},
                                 {"bound", std::move(bound)}});
  });
}

}  // namespace pelko::rpc
