// Build tool: compresses every file under a folder with Brotli into a C++ table.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Matches the last suffix only and is case-sensitive: app.js.map counts as .map and gives JSON,
// while logo.PNG falls through to application/octet-stream.
static std::string mime_for(const fs::path& p) {
  auto ext = p.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".txt") return "text/plain";
  if (ext == ".map" || ext == ".webmanifest") return "application/json";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  if (ext == ".ttf") return "font/ttf";
  if (ext == ".otf") return "font/otf";
  if (ext == ".wasm") return "application/wasm";
  return "application/octet-stream";
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pelko_embed <folder> <out.cpp>\n";
    return 2;
  }
  fs::path root = argv[1];
  std::vector<fs::path> files;
  // A missing folder is not an error; it leads to an empty table.
  if (fs::exists(root))
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) files.push_back(e.path());
  // Directory iteration order is unspecified. Sorting gives the same files the same array numbers
  // and row order on each run.
  std::sort(files.begin(), files.end());
  fs::create_directories(fs::path(argv[2]).parent_path());
  std::ostringstream out;
  out << "#include \"host/embedded_page.h\"\n\nnamespace {\n";
  std::ostringstream table;
  int i = 0;
  for (auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    std::vector<uint8_t> comp(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    // Goes in as the buffer's capacity and comes back from the encoder as the compressed length,
    // so only that many bytes are written out below.
    size_t comp_size = comp.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &comp_size, comp.data())) {
      std::cerr << "brotli failed for " << f << "\n";
      return 1;
    }
    out << "const unsigned char f" << i << "[] = {";
    for (size_t k = 0; k < comp_size; ++k) {
      if (k % 24 == 0) out << "\n";
      out << static_cast<int>(comp[k]) << ",";
    }
    // The closing zero follows the last comma and is not counted in the table: 24 compressed bytes
    // make a 25-element array whose row says 24.
    out << "0};\n";
    // With the root dist, the file dist/js/app.js becomes /js/app.js; generic_string gives forward
    // slashes on Windows too.
    std::string rel = "/" + fs::relative(f, root).generic_string();
    // Each row holds path, MIME type, array, compressed size and original size, in the order
    // EmbeddedFile's members are initialised.
    table << "    {\"" << rel << "\", \"" << mime_for(f) << "\", f" << i << ", " << comp_size << ", " << data.size()
          << "},\n";
    ++i;
  }
  out << "const pelko::host::EmbeddedFile files[] = {\n" << table.str();
  // C++ has no zero-length arrays, so an empty folder gets one placeholder row. The span below is
  // built with a count of 0 and never exposes it.
  if (i == 0) out << "    {\"\", \"\", nullptr, 0, 0},\n";
  out << "};\n}  // namespace\n\nnamespace pelko::host {\nstd::span<const EmbeddedFile> embedded_page_files() {\n"
      << "  return std::span<const EmbeddedFile>(files, " << i << ");\n}\n}  // namespace pelko::host\n";
  // The output is opened only after every file has compressed, so a Brotli failure returns 1 and
  // leaves an existing output file untouched.
  std::ofstream(argv[2], std::ios::binary) << out.str();
  return 0;
}
