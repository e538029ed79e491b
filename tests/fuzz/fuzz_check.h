#pragma once
// Shared by the fuzz targets: invariant checks that abort (libFuzzer then keeps the
// input), and the input as text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace pelko::fuzz {

[[noreturn]] inline void check_failed(const char* file, int line, const char* condition, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n  %.*s\n", file, line, condition, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace pelko::fuzz

// `detail` is anything convertible to std::string_view, printed when the check fails.
#define PELKO_FUZZ_CHECK(condition, detail)                                                  \
  do {                                                                                       \
    if (!(condition)) ::pelko::fuzz::check_failed(__FILE__, __LINE__, #condition, (detail)); \
  } while (0)
