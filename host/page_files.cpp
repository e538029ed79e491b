/*
 * Builds the policy string, resolves request paths to embedded Brotli data and writes the policy
 * into HTML. The policy needs the media server's origin, so it is built after that server starts.
 * HTML is changed in a copy, leaving the cached bytes as decompressed.
 */
#include "host/page_files.h"

#include "host/config.h"
#include "host/embedded_page.h"

#include <brotli/decode.h>

#include <map>

namespace pelko::host {

std::string policy_text(const std::vector<CspDirective>& csp, const std::vector<std::string>& asset_sources) {
  std::string out;
  for (const auto& d : csp) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      // The placeholder expands in place: two asset sources become two entries in this directive.
      if (s == kAssetSources) {
        for (const auto& a : asset_sources) out += " " + a;
      } else {
        out += " " + s;
      }
    }
  }
  return out;
}

static const EmbeddedFile* find_embedded(std::string_view path) {
  for (const auto& f : embedded_page_files())
    if (f.path == path && f.data) return &f;
  return nullptr;
}

std::optional<PageFile> find_page_file(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedFile* file = find_embedded(path);
  if (!file) {
    // Without a slash, rfind gives npos and adding 1 wraps to 0, keeping the whole path. A missing
    // "/x/app.js" fails; "/clips/7" gets the index.
    auto last = path.substr(path.rfind('/') + 1);
    if (last.find('.') != std::string_view::npos) return std::nullopt;
    file = find_embedded("/index.html");
    if (!file) return std::nullopt;
  }
  // Entries must stay: the page handler serves these bytes without copying.
  static std::map<std::string_view, std::shared_ptr<const std::string>> cache;
  auto& slot = cache[file->path];
  if (!slot) {
    std::string out(file->original_size, '\0');
    // In: the buffer's capacity; out: the bytes written. A failure leaves the slot null, so the
    // next request retries.
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(file->size, file->data, &size, reinterpret_cast<std::uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != out.size())
      return std::nullopt;
    slot = std::make_shared<const std::string>(std::move(out));
  }
  return PageFile{std::string(file->mime), slot};
}

std::string with_policy_meta(std::string_view html, std::string_view policy) {
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  // A raw quote would end the content attribute early.
  for (char c : policy) meta += c == '"' ? std::string("&quot;") : std::string(1, c);
  meta += "\">";
  auto head = html.find("<head");
  auto close = head == std::string_view::npos ? head : html.find('>', head);
  std::string out(html);
  if (close == std::string_view::npos) return meta + out;
  out.insert(close + 1, meta);
  return out;
}

}  // namespace pelko::host
