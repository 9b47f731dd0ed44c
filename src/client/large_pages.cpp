#include "client/large_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace halvo {

void preferLargePages(std::string& buffer) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kLarge = 2 * 1024 * 1024;
  const auto begin = reinterpret_cast<uintptr_t>(buffer.data());
  const auto end = begin + buffer.capacity();
  const auto first = (begin + kLarge - 1) & ~(kLarge - 1);
  if (end > first + kLarge)
    ::madvise(reinterpret_cast<void*>(first), (end - first) & ~(kLarge - 1), MADV_HUGEPAGE);
#else
  (void)buffer;
#endif
}

}  // namespace halvo
