/*
 * Reads one named argument out of an invocation and returns it as a C++ value or as a refusal
 * text. The typed readers all go through read_arg, which has find_invoke_arg locate the JSON
 * value, hands it to a conversion function and wraps that function's complaint with invalid_args.
 * Nothing here sends a reply: the caller gets the error side of std::expected and decides.
 */
#include "rpc/args.h"

#include <fmt/format.h>

namespace pelko::rpc {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::expected<const json::Json*, std::string> find_invoke_arg(const invocation::Invocation& inv, std::string_view key) {
  if (std::holds_alternative<invocation::RawBytes>(inv.args)) {
    return std::unexpected(invalid_args(
        key, inv.command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", inv.command, key)));
  }
  // std::get throws when the variant holds another alternative, so the bytes payload has to be
  // refused before this.
  const json::Json& args = std::get<json::Json>(inv.args);
  // An array, string or null payload ends in the same missing-key refusal as an object without the
  // key. A key that is present with a JSON null counts as found, and the type check refuses it
  // later.
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    // The pointer refers into inv.args, so it must not be used after the invocation is gone or its
    // arguments change.
    if (it != args.end()) return &*it;
  }
  return std::unexpected(
      invalid_args(key, inv.command, fmt::format("command {} missing required key {}", inv.command, key)));
}

template <typename T, typename Read>
static std::expected<T, std::string> read_arg(const invocation::Invocation& inv, std::string_view key, Read read) {
  auto found = find_invoke_arg(inv, key);
  if (!found) return std::unexpected(found.error());
  auto value = read(**found);
  if (!value) return std::unexpected(invalid_args(key, inv.command, value.error()));
  return *value;
}

std::expected<std::string, std::string> string_arg(const invocation::Invocation& inv, std::string_view key) {
  return read_arg<std::string>(inv, key, [](const json::Json& v) -> std::expected<std::string, std::string> {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  });
}

std::expected<std::uint32_t, std::string> u32_arg(const invocation::Invocation& inv, std::string_view key) {
  return read_arg<std::uint32_t>(inv, key, json_to_u32);
}

std::expected<bool, std::string> bool_arg(const invocation::Invocation& inv, std::string_view key) {
  return read_arg<bool>(inv, key, [](const json::Json& v) -> std::expected<bool, std::string> {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  });
}

std::expected<float, std::string> parse_volume_argument(const invocation::Invocation& inv, std::string_view key) {
  return read_arg<float>(inv, key, json_number_to_f32);
}

}  // namespace pelko::rpc
