#pragma once
// Ownership of memory a C library handed out with malloc (xcb replies and errors, for one).
#include <cstdlib>
#include <memory>

namespace pelko {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Malloced = std::unique_ptr<T, FreeDeleter>;

}  // namespace pelko
