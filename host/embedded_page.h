#pragma once
// The page's files, Brotli-compressed into the executable at build time.
#include <cstddef>
#include <span>
#include <string_view>

namespace pelko::host {

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  const unsigned char* data;  // Brotli stream
  std::size_t size;
  std::size_t original_size;
};

std::span<const EmbeddedFile> embedded_page_files();

}  // namespace pelko::host
