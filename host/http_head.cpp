/*
 * Turns the raw bytes of a connection into a checked request head in two passes. frame_head looks
 * only at line ends to find where the head stops; it keeps no state, so the caller repeats it on
 * the same growing buffer. parse_head then splits the framed bytes into request line and headers.
 * Failures come back as a state or a status, and answering them is left to the caller.
 */
#include "host/http_head.h"

#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace pelko::host {

HeadFrame frame_head(std::string_view received, std::size_t max) {
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (received[i] == '\n') return {HeadFrame::State::Malformed};
    if (received[i] != '\r') continue;
    if (i + 1 == received.size()) break;  // the LF may still come
    if (received[i + 1] != '\n') return {HeadFrame::State::Malformed};
    // For "GET / HTTP/1.1" and its blank line the first CR is at 14, so the length is 18. Bytes
    // after that are not looked at: they may be the next request.
    if (received.substr(i, 4) == "\r\n\r\n") {
      std::size_t length = i + 4;
      if (length > max) return {HeadFrame::State::TooLarge};
      return {HeadFrame::State::Complete, length};
    }
    ++i;  // past the LF
  }
  if (received.size() > max) return {HeadFrame::State::TooLarge};
  return {HeadFrame::State::Incomplete};
}

namespace {

std::string lower(std::string_view s) { return text::ascii_lower(s); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// This also rejects a folded line and "Host : x", as a space before the colon is no token
// character.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace

std::expected<RequestHead, int> parse_head(std::string_view head) {
  while (head.ends_with("\r\n")) head.remove_suffix(2);
  RequestHead r;
  auto eol = head.find("\r\n");
  auto line = head.substr(0, eol);
  head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);

  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted: "GET /a HTTP/1.1" has them at 3 and 6, which gives the target
  // "/a"; a third one anywhere is a 400.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::unexpected(400);
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto version = line.substr(sp2 + 1);
  if (!is_token(r.method) || r.target.empty()) return std::unexpected(400);
  if (!version.starts_with("HTTP/")) return std::unexpected(400);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::unexpected(505);
  r.keep_alive = version == "HTTP/1.1";

  bool seen_host = false, seen_range = false;
  std::string connection;
  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return std::unexpected(400);
    auto name = lower(line.substr(0, colon));
    auto value = trim(line.substr(colon + 1));
    if (name == "host") {
      if (std::exchange(seen_host, true)) return std::unexpected(400);
      r.host = value;
    } else if (name == "range") {
      if (std::exchange(seen_range, true)) return std::unexpected(400);
      r.range = value;
    } else if (name == "connection") {
      // A later Connection header replaces an earlier one, and only the whole value counts:
      // "keep-alive, upgrade" matches neither case below and leaves the version's default.
      connection = lower(value);
    } else if (name == "transfer-encoding" || (name == "content-length" && value != "0")) {
      return std::unexpected(400);
    }
  }
  if (connection == "close")
    r.keep_alive = false;
  else if (connection == "keep-alive")
    r.keep_alive = true;
  return r;
}

}  // namespace pelko::host
