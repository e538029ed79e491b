#pragma once
// One call of the page: the command name, its arguments and a one-shot responder.
#include "base/host_api.h"
#include "base/json.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace pelko::invocation {

using json::Json;
using RawBytes = std::vector<std::uint8_t>;

// ok: `body` is compact JSON text. Error: `body` is the one-line message.
struct Reply {
  bool ok = false;
  std::string body;
};

// Delivers exactly one reply; later calls are ignored. Safe to move across threads.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(Reply)> send) : send_(std::move(send)) {}
  void respond(Reply reply);
  bool answered() const { return !send_; }

 private:
  std::function<void(Reply)> send_;
};

struct Invocation {
  std::string command;
  std::variant<Json, RawBytes> args = Json::object();
  Responder responder;
  host_api::AppHandle app;
};

}  // namespace pelko::invocation
