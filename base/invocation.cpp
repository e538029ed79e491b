/*
 * Hands over one reply, emptying the callback before calling it.
 */
#include "base/invocation.h"

namespace pelko::invocation {

void Responder::respond(Reply reply) {
  if (!send_) return;
  auto send = std::move(send_);
  // A moved-from std::function is in an unspecified state; this reset is what makes answered()
  // true.
  send_ = nullptr;
  send(std::move(reply));
}

}  // namespace pelko::invocation
