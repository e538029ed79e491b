#pragma once
// Namespaces name folders: each part of a namespace declared in a file (after the leading
// `pelko`) is a folder on that file's path, in the path's order (`pelko::capture::x11` in
// engine/capture/x11/). A file under base/ may instead begin with `base` or its own name
// (`pelko::json` in base/json_read.h: the file's name up to an underscore), unless that
// name is a floor's. `detail` and anonymous namespaces inside a proper one, and blocks
// that only forward-declare another folder's classes, are fine anywhere.
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::layers {

struct DeclaredNamespace {
  std::string name;  // in full, nested blocks joined: "pelko::media::detail"
  int line = 0;
  bool forward_declarations_only = false;
};

// `text` with comments, string and character literals and preprocessor lines blanked
// (line breaks kept), so that braces and keywords in them are not read.
inline std::string code_only(std::string_view text) {
  std::string out(text);
  auto blank = [&](std::size_t a, std::size_t b) {
    for (std::size_t k = a; k < b && k < out.size(); ++k)
      if (out[k] != '\n') out[k] = ' ';
  };
  const std::size_t n = text.size();
  bool line_start = true;
  for (std::size_t i = 0; i < n;) {
    const char c = text[i];
    if (c == '\n') {
      line_start = true;
      ++i;
      continue;
    }
    if (line_start && (c == ' ' || c == '\t')) {
      ++i;
      continue;
    }
    if (line_start && c == '#') {
      std::size_t j = i;
      while (j < n && text[j] != '\n') j += (text[j] == '\\' && j + 1 < n) ? 2 : 1;
      blank(i, j);
      i = j;
      continue;
    }
    line_start = false;
    if (text.substr(i, 2) == "//") {
      std::size_t j = text.find('\n', i);
      if (j == std::string_view::npos) j = n;
      blank(i, j);
      i = j;
    } else if (text.substr(i, 2) == "/*") {
      std::size_t j = text.find("*/", i + 2);
      j = j == std::string_view::npos ? n : j + 2;
      blank(i, j);
      i = j;
    } else if (c == 'R' && text.substr(i, 2) == "R\"") {
      const std::size_t open = text.find('(', i);
      const std::string close = ")" + std::string(text.substr(i + 2, open - i - 2)) + "\"";
      std::size_t j = open == std::string_view::npos ? n : text.find(close, open);
      j = j == std::string_view::npos ? n : j + close.size();
      blank(i, j);
      i = j;
    } else if (c == '"' || (c == '\'' && (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) ||
                                                      text[i - 1] == '_')))) {
      std::size_t j = i + 1;
      while (j < n && text[j] != c) j += text[j] == '\\' ? 2 : 1;
      blank(i, j + 1);
      i = j + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// Every named namespace block of a C++ source text.
inline std::vector<DeclaredNamespace> declared_namespaces(std::string_view text) {
  const std::string code = code_only(text);
  struct Open {
    std::string name;  // empty: not a named namespace (anonymous, class, function, ...)
    std::size_t body = 0;
    std::size_t result = 0;
  };
  std::vector<Open> stack;
  std::vector<DeclaredNamespace> found;
  auto is_ident = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
  auto full_name = [&](const std::string& inner) {
    std::string name;
    for (const auto& o : stack)
      if (!o.name.empty()) name += (name.empty() ? "" : "::") + o.name;
    return name.empty() ? inner : name + "::" + inner;
  };
  int line = 1;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '\n') ++line;
    if (c == '{') {
      stack.push_back({});
    } else if (c == '}') {
      if (stack.empty()) continue;
      const Open o = stack.back();
      stack.pop_back();
      if (o.name.empty()) continue;
      // Only `class X;`, `struct X;` or `enum class X : T;` inside: forward declarations.
      const std::string body = code.substr(o.body, i - o.body);
      std::size_t at = 0;
      bool only = true;
      while (only) {
        at = body.find_first_not_of(" \t\n", at);
        if (at == std::string::npos) break;
        const std::size_t semi = body.find(';', at);
        const std::string stmt = body.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
        only = semi != std::string::npos && stmt.find_first_of("{}()=") == std::string::npos &&
               (stmt.starts_with("class ") || stmt.starts_with("struct ") || stmt.starts_with("union ") ||
                stmt.starts_with("enum "));
        at = semi + 1;
      }
      found[o.result].forward_declarations_only = only;
    } else if (code.compare(i, 9, "namespace") == 0 && (i == 0 || !is_ident(code[i - 1])) && i + 9 < code.size() &&
               !is_ident(code[i + 9])) {
      std::size_t j = i + 9;
      std::string name;
      while (j < code.size() &&
             (is_ident(code[j]) || code[j] == ':' || std::isspace(static_cast<unsigned char>(code[j])))) {
        if (!std::isspace(static_cast<unsigned char>(code[j]))) name += code[j];
        if (code[j] == '\n') ++line;
        ++j;
      }
      if (j >= code.size() || code[j] != '{') continue;  // an alias, or `using namespace`
      if (name.starts_with("inline")) name.erase(0, 6);
      if (name.empty()) {
        stack.push_back({});
      } else {
        found.push_back({full_name(name), line, false});
        stack.push_back({name, j + 1, found.size() - 1});
      }
      i = j;
    }
  }
  return found;
}

// Whether `ns` may be declared in the file at `rel` (a path below the source folder).
inline bool namespace_fits_path(std::string_view ns, const std::filesystem::path& rel) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= ns.size();) {
    std::size_t end = ns.find("::", at);
    if (end == std::string_view::npos) end = ns.size();
    parts.emplace_back(ns.substr(at, end - at));
    at = end + 2;
  }
  if (parts.empty() || parts[0] != "pelko") return false;
  std::vector<std::string> folders;
  for (const auto& p : rel.parent_path()) folders.push_back(p.string());
  if (folders.empty()) return false;
  std::size_t next = 1;
  if (folders[0] == "base" && parts.size() > 1) {
    const std::string stem = rel.stem().string();
    const std::string& first = parts[1];
    const bool floor_name =
        first == "engine" || first == "features" || first == "rpc" || first == "host" || first == "app";
    if (first == "base" || (!floor_name && (stem == first || stem.starts_with(first + "_")))) next = 2;
  }
  std::size_t folder = 0;
  for (std::size_t k = next; k < parts.size(); ++k) {
    if (parts[k] == "detail" && k > 1) continue;
    while (folder < folders.size() && folders[folder] != parts[k]) ++folder;
    if (folder == folders.size()) return false;
    ++folder;
  }
  return true;
}

}  // namespace pelko::layers
