#pragma once
#include <string>
#include <string_view>

namespace pelko::host {

// The user script installed at document start in the page's top frame: it defines
// window.pelko (see the comment at the top of bridge_script.cpp's source text).
// `media_prefix` is "http://127.0.0.1:PORT/TOKEN/".
std::string bridge_script(std::string_view media_prefix);

// The script that delivers one event to the page's listeners. The name must have
// passed is_valid_event_name; the payload is compact JSON.
std::string event_script(std::string_view name, std::string_view payload_json);

// Bridge replies travel as one string: '1' + compact JSON, or '0' + error text.
std::string encode_bridge_reply(bool ok, std::string_view body);

}  // namespace pelko::host
