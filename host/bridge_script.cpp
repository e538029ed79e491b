/*
 * Produces the three kinds of text that pass from the host to the page: the script that defines
 * window.pelko, the script that delivers an event, and the string that answers a command. In the
 * page, invoke() posts the command's name with its arguments and settles its promise by the first
 * character of the reply; events come in through __pelkoEmit, which calls the handlers that
 * listen() stored under that name. The two halves share the reply marks, the hook's name and the
 * @MEDIA@ slot, so a change to one needs the same change in the other.
 */
#include "host/bridge_script.h"

namespace pelko::host {

namespace {

// A message carries the name in c and either JSON text in a or base64 in b. Bytes are converted
// 0x8000 at a time because apply() passes each byte as an argument and engines limit how many a
// call may have. A value JSON cannot express, such as a function, is sent as "null". __pelkoEmit
// walks a copy of the handler set, so a handler may unlisten while it runs, and one that throws
// does not stop the rest. encodeURIComponent also escapes slashes: "/v/a b.mp4" becomes the single
// segment "%2Fv%2Fa%20b.mp4".
constexpr std::string_view kSource = R"JS(/*
 * window.pelko: the page's one way to the back end. Installed before any page script.
 *
 *   pelko.invoke(name, args?) -> Promise
 *       Calls a command. args: a JSON object (default {}), or an ArrayBuffer / typed
 *       array, which arrives as a raw byte payload. Resolves with the reply's JSON
 *       value (null for commands without a result); rejects with the one-line error
 *       text (a string), e.g. "Command nope not found".
 *   pelko.listen(event, handler) -> unlisten()
 *       handler(payload, event) runs for every broadcast of `event`.
 *   pelko.assetUrl(path) -> "pelko-asset://localhost/<path>"   images and other files
 *   pelko.mediaUrl(path) -> "http://127.0.0.1:<port>/<token>/<path>"   <video>/<audio>
 *       Both serve only files inside the asset scope (the clip folder, the picked
 *       music file's folder); `path` is an absolute file path.
 *
 * Framework facilities, called through pelko.invoke like commands:
 *   plugin:app|version            -> "0.2.1"
 *   plugin:app|name               -> "Pelko Clips"
 *   plugin:app|identifier, plugin:app|framework_version
 *   plugin:window|close, |minimize, |maximize, |unmaximize, |toggle_maximize,
 *       |start_dragging (call from a mousedown handler)             -> null
 *   plugin:window|is_maximized, |is_minimized, |is_fullscreen, |is_focused,
 *       |is_visible, |is_decorated, |is_resizable                   -> boolean
 *   plugin:window|title -> text; |theme -> "dark"; |scale_factor -> number
 *   plugin:window|inner_size, |outer_size -> {width, height};
 *       |inner_position, |outer_position -> {x, y}
 *   plugin:event|emit {event, payload}                              -> null
 *   plugin:webview|toggle_devtools                                  -> null
 *   plugin:opener|open_url {url}  (mailto:, tel:, http:, https: only) -> null
 *   plugin:opener|reveal_item_in_dir {path}                         -> null
 *   plugin:dialog|message {title, message, kind?: "info"|"warning"|"error",
 *       buttons?: "ok"|"ok_cancel"|"yes_no"}          -> true for OK/Yes, else false
 *   plugin:dialog|open {title?, directory?, filters?: [{name, extensions}]}
 *                                                     -> path or null (cancelled)
 *   plugin:dialog|save {title?, defaultPath?, filters?} -> path or null
 *   plugin:process|exit {code?}, plugin:process|restart
 * Any other plugin: name (global shortcuts, show, hide, focus, setters, opening a
 * path with its program, creating web views) is refused.
 */
(() => {
  'use strict';
  if (window.pelko) return;
  const MEDIA = '@MEDIA@';
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelko;
  const listeners = new Map();

  const base64 = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };

  const message = (name, args) => {
    const c = String(name);
    if (args instanceof ArrayBuffer) return { c, b: base64(new Uint8Array(args)) };
    if (ArrayBuffer.isView(args)) return { c, b: base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
    const a = args === undefined ? '{}' : JSON.stringify(args);
    return { c, a: a === undefined ? 'null' : a };
  };

  const invoke = (name, args) => new Promise((resolve, reject) => {
    if (!port) return reject('the command bridge is not available');
    let m;
    try { m = message(name, args); } catch (e) { return reject(String(e)); }
    port.postMessage(m).then((reply) => {
      const text = String(reply);
      if (text[0] !== '1') return reject(text.slice(1));
      let value;
      try { value = JSON.parse(text.slice(1)); } catch (e) { return reject(String(e)); }
      resolve(value);
    }, (e) => reject(e && e.message ? e.message : String(e)));
  });

  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (payload) => handler(payload, name);
    listeners.get(name).add(entry);
    return () => { const set = listeners.get(name); if (set) set.delete(entry); };
  };

  Object.defineProperty(window, '__pelkoEmit', {
    value: (name, payload) => {
      const set = listeners.get(name);
      if (!set) return;
      for (const h of [...set]) {
        try { h(payload); } catch (e) { console.error(e); }
      }
    },
  });

  Object.defineProperty(window, 'pelko', {
    value: Object.freeze({
      invoke,
      listen,
      assetUrl: (path) => 'pelko-asset://localhost/' + encodeURIComponent(String(path)),
      mediaUrl: (path) => MEDIA + encodeURIComponent(String(path)),
    }),
    enumerable: true,
  });
})();
)JS";

}  // namespace

// The prefix lands unescaped inside a single-quoted JavaScript string, so it must hold no quote,
// backslash or line break. It should end in a slash, as mediaUrl() appends the encoded path
// directly.
std::string bridge_script(std::string_view media_prefix) {
  std::string out(kSource);
  constexpr std::string_view kSlot = "@MEDIA@";
  // Only the first occurrence is replaced, so the marker must not be mentioned in the script's
  // comment above the constant. Were it absent, find() would return npos and replace() would
  // throw.
  out.replace(out.find(kSlot), kSlot.size(), media_prefix);
  return out;
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  // The test before the call makes the script do nothing in a document where the bridge was not
  // installed. The name "tick" with the payload {"n":1} gives a call with 'tick' and {"n":1}: the
  // JSON is read as a JavaScript expression, with no parsing step of its own.
  std::string out = "window.__pelkoEmit && window.__pelkoEmit('";
  out += name;
  out += "', ";
  out += payload_json;
  out += ");";
  return out;
}

// A success with the body null travels as "1null", a failure as "0Command nope not found". The
// body of a success must be valid JSON: the page parses what follows the mark, and an empty body
// would turn the success into a rejection.
std::string encode_bridge_reply(bool ok, std::string_view body) {
  std::string out(ok ? "1" : "0");
  out += body;
  return out;
}

}  // namespace pelko::host
