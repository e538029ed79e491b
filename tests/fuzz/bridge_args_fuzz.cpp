// What the page sends through the bridge: the argument text parsed as the bridge
// parses it (or a bytes payload), then every argument reader the commands use,
// on the keys the input names and on the fixed ones, and the reply writer on
// the values read.
#include "base/json.h"
#include "base/json_read.h"
#include "features/editor/edit_project.h"
#include "rpc/args.h"
#include "rpc/settings.h"
#include "tests/fuzz/fuzz_check.h"

#include <string>
#include <vector>

using namespace pelko;

namespace {

// Nesting the writers can take. Deeper values are the open "deep JSON" fault of
// the bridge and the recursive writer: kept out until the bridge refuses them.
constexpr std::size_t kWritableDepth = 128;

std::size_t depth_of(const json::Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json::Json*, std::size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    if (v->is_structured())
      for (const auto& child : *v) stack.emplace_back(&child, d + 1);
  }
  return deepest;
}

void read_every_way(const invocation::Invocation& inv, const std::string& key) {
  (void)rpc::string_arg(inv, key);
  (void)rpc::u32_arg(inv, key);
  (void)rpc::bool_arg(inv, key);
  (void)rpc::parse_volume_argument(inv, key);
  (void)rpc::settings_arg(inv, key);
  if (auto found = rpc::find_invoke_arg(inv, key); found) {
    (void)editor::read_edit_project(**found);
    (void)json::unexpected_text(**found);
  } else {
    PELKO_FUZZ_CHECK(found.error().starts_with("invalid args `" + key + "` for command `"), found.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  invocation::Invocation inv;
  inv.command = "fuzz_command";
  // A first byte of 0 stands for a bytes payload (the bridge's "b" member).
  if (size > 0 && data[0] == 0) {
    inv.args = invocation::RawBytes(data + 1, data + size);
    read_every_way(inv, "path");
    return 0;
  }
  auto parsed = json::Json::parse(fuzz::as_text(data, size), nullptr, false);
  if (parsed.is_discarded()) return 0;
  bool writable = depth_of(parsed) <= kWritableDepth;
  inv.args = std::move(parsed);
  const auto& args = std::get<json::Json>(inv.args);

  std::vector<std::string> keys = {"settings", "project", "path", "id", "volume", "muted", ""};
  if (args.is_object())
    for (const auto& [key, value] : args.items()) keys.push_back(key);
  for (const auto& key : keys) read_every_way(inv, key);

  if (writable) {
    auto compact = json::to_compact(args);
    auto back = json::Json::parse(compact, nullptr, false);
    PELKO_FUZZ_CHECK(!back.is_discarded(), compact);
    (void)json::to_pretty(args);
  }
  return 0;
}
