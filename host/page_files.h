#pragma once
// The embedded page files, decompressed on first request and kept.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::host {

struct PageFile {
  std::string mime;
  std::shared_ptr<const std::string> bytes;
};

// "/" and extension-less paths the page does not hold fall back to "/index.html"
// (the page routes itself). Main thread only.
std::optional<PageFile> find_page_file(std::string_view path);

// Puts the policy into the document as a <meta http-equiv> right after <head>, so it
// holds before any of the page's scripts or styles are read.
std::string with_policy_meta(std::string_view html, std::string_view policy);

}  // namespace pelko::host
