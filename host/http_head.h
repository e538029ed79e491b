#pragma once
// The media door's reading of an HTTP/1.x request head: where it ends in the bytes
// received so far, and what it says. Strict on purpose: the only clients are the
// web view's media engine and fetches, so anything unusual is refused, never guessed.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace pelko::host {

// The whole head, request line to blank line, may not exceed this.
inline constexpr std::size_t kMaxHead = 16 * 1024;

struct HeadFrame {
  enum class State { Incomplete, Complete, Malformed, TooLarge };
  State state = State::Incomplete;
  std::size_t length = 0;  // Complete: bytes of the head with its blank line
};

// Lines must end in CRLF; a bare LF or CR is Malformed at once (no waiting for a
// terminator that will never come). TooLarge once more than `max` bytes arrived
// without the blank line, or when the blank line lies beyond `max`.
HeadFrame frame_head(std::string_view received, std::size_t max = kMaxHead);

struct RequestHead {
  std::string method;
  std::string target;
  std::string host;
  std::string range;
  bool keep_alive = true;
};

// A framed head (its final CRLF CRLF included or not). The error is the status to
// answer: 400 for a bad request line, a header line without a name or colon, a
// folded line, a repeated Host or Range, or a request body (none is read, so it
// would be taken for the next request); 505 for versions other than 1.0 and 1.1.
std::expected<RequestHead, int> parse_head(std::string_view head);

}  // namespace pelko::host
