/*
 * Makes the names and the metadata text for a clip's files, and clears away temporary files that
 * were left behind. A name starts as free text: clip_name cleans and shortens it, clip_date_text
 * supplies the date, and unique_base_name joins the two and counts up until no clip file in the
 * folder has that name. The text helpers walk UTF-8 one character at a time, so limits cut between
 * characters. The cleanup goes by name pattern and age alone, so the patterns in is_leftover_name
 * must follow the temporary names in use.
 */
#include "features/session/clip_files.h"

#include "base/json.h"

#include <algorithm>

#include <ctime>
#include <system_error>

namespace pelko::session {

std::string write_clip_meta(const ClipMeta& m) {
  json::Json j = json::Json::object();
  j["target"] = m.target;
  j["kind"] = m.kind;
  j["process"] = m.process;
  j["width"] = m.width;
  j["height"] = m.height;
  j["fps"] = m.fps;
  j["codec"] = m.codec;
  j["durationSecs"] = m.duration_secs;  // not finite: written as null
  j["createdAtMs"] = m.created_at_ms;
  return json::to_pretty(j);
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length (1 for invalid bytes).
std::size_t utf8_length(std::string_view s, std::size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The leading bits give the length: 110 means two bytes, 1110 three, 11110 four. Anything else
  // counts as one byte.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is taken as a single byte, so the loop below never
  // reads past the end.
  if (i + n > s.size()) n = 1;
  if (n == 1) {
    cp = c;
    return 1;
  }
  // Drops the length bits, then appends six bits per following byte. For C3 A9, n is 2, C3 & 1F
  // gives 3, and (3 << 6) | 29 gives E9, which is "é".
  cp = c & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return n;
}

// The characters Unicode counts as white space, including the no-break and ideographic spaces.
bool is_space(char32_t cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0d) || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// Returns a view into the same text, so the caller's string must stay alive.
std::string_view trim_if(std::string_view s, bool (*pred)(char32_t)) {
  // front
  while (!s.empty()) {
    char32_t cp;
    std::size_t n = utf8_length(s, 0, cp);
    if (!pred(cp)) break;
    s.remove_prefix(n);
  }
  // back: find the start of the last character
  while (!s.empty()) {
    // Continuation bytes have the form 10xxxxxx; stepping back over them finds the lead byte. For
    // C2 A0 it starts at A0 and stops at C2, and the no-break space is removed whole.
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
    char32_t cp;
    utf8_length(s, i, cp);
    if (!pred(cp)) break;
    s = s.substr(0, i);
  }
  return s;
}

bool is_stop(char32_t cp) { return cp == '.'; }

// Cuts to at most `max` characters (or bytes when `bytes`), at a character boundary.
std::string_view cut(std::string_view s, std::size_t max, bool bytes) {
  std::size_t i = 0, count = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = utf8_length(s, i, cp);
    // Tests the end of the next character before accepting it. With a limit of 3 bytes, "aéé"
    // gives "aé": the second "é" would end at 5.
    if ((bytes ? i + n : count + 1) > max) break;
    i += n;
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace

std::string sanitize_clip_name(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = utf8_length(text, i, cp);
    // Only single bytes are compared with the reserved characters. These become "-" and control
    // characters become spaces, so "A/B: C" turns into "A-B- C".
    if (n == 1 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(cp)) != std::string_view::npos)
      out.push_back('-');
    else if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f))
      out.push_back(' ');
    else
      out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string clip_name(std::string_view target_name, std::string_view fallback) {
  std::string s = sanitize_clip_name(target_name);
  std::string_view v = trim_if(s, is_space);
  // Stops can hide spaces and the reverse, hence the alternating passes: "clip ." loses its stop,
  // then the space that was in front of it.
  v = trim_if(v, is_stop);
  v = trim_if(v, is_space);
  v = cut(v, 60, false);
  // The cut at 60 characters can fall right after a space, so the ends are trimmed once more.
  v = trim_if(v, is_space);
  return v.empty() ? std::string(fallback) : std::string(v);
}

std::string clip_date_text(const std::tm& local) {
  char buf[64];
  // Hyphens separate the time as well, since a colon is among the characters kept out of clip
  // names. A four-digit year gives 19 characters.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H-%M-%S", &local);
  return buf;
}

std::uint64_t unix_time_ms(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Replaces whatever follows the last dot, so the path should already have its extension: a bare
// "clip v1.2" with ".json" becomes "clip v1.json".
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view ext) {
  auto p = path;
  p.replace_extension(std::string(ext));
  return p;
}

std::string unique_base_name(const std::filesystem::path& folder, std::string_view name, std::string_view date) {
  for (int n = 1;; ++n) {
    std::string suffix = std::string(" ") + std::string(date) + (n == 1 ? "" : " (" + std::to_string(n) + ")");
    // The longest name a clip's files pass through is the sidecar's temporary one,
    // ".json.tmp-<pid>-<random>" (5 + 23 bytes); it too must fit 255 bytes.
    constexpr std::size_t longest_tail = 5 + 23;
    // Only the name is shortened, never the date or counter. A 19-character date makes a suffix of
    // 20, leaving 255 - 28 - 20 = 207 bytes for the name; " (2)" lowers that to 203.
    const std::size_t budget = 255 - longest_tail - suffix.size();
    std::string base = std::string(cut(name, budget, true)) + suffix;
    std::error_code ec;
    bool taken = false;
    // The video, sidecar and picture share one base name, so a single existing file of the three
    // rules it out.
    for (const char* ext : {".mp4", ".json", ".jpg"})
      if (std::filesystem::exists(folder / (base + ext), ec)) taken = true;
    if (!taken) return base;
  }
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_leftover_name(std::string_view name) {
  // 13 and 4 are the lengths of the prefix and of ".jpg". With nothing between them the digit
  // check fails.
  if (name.starts_with("replay-thumb-") && name.ends_with(".jpg"))
    return all_digits(name.substr(13, name.size() - 13 - 4));
  // The position must be above 0, so a bare suffix without a clip name in front is not matched.
  if (auto at = name.rfind(".mp4.part-"); at != std::string_view::npos && at > 0)
    return all_digits(name.substr(at + 10));
  for (std::string_view ext : {".json.tmp-", ".jpg.tmp-"}) {
    auto at = name.rfind(ext);
    if (at == std::string_view::npos || at == 0) continue;
    auto tail = name.substr(at + ext.size());
    auto dash = tail.find('-');
    // Both parts around the first dash must be digits: "12-34" matches, "12-34-5" does not,
    // because "34-5" contains a dash.
    if (dash != std::string_view::npos && all_digits(tail.substr(0, dash)) && all_digits(tail.substr(dash + 1)))
      return true;
  }
  return false;
}

int remove_leftovers(const std::filesystem::path& folder, std::chrono::seconds quiet_for) {
  int removed = 0;
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  // An error in walking the folder ends the loop, while an error on one entry only skips that
  // entry. Subfolders are not entered.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_error;
    if (!it->is_regular_file(entry_error) || !is_leftover_name(it->path().filename().string())) continue;
    const auto changed = it->last_write_time(entry_error);
    // A file changed less than quiet_for ago may still be in use and is kept, as is one whose time
    // cannot be read.
    if (entry_error || now - changed < quiet_for) continue;
    if (std::filesystem::remove(it->path(), entry_error)) ++removed;
  }
  return removed;
}

}  // namespace pelko::session
