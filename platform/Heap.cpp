#include "platform/Heap.h"

#include <algorithm>
#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void keepFreedMemory(std::size_t bytes) {
#if defined(__GLIBC__)
  const int kept = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
  ::mallopt(M_TRIM_THRESHOLD, kept);
  // A block past the mapping threshold would be mapped for itself and
  // unmapped when freed, its pages faulted in afresh by the next tick.
  ::mallopt(M_MMAP_THRESHOLD, kept);
#else
  (void)bytes;
#endif
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace platform
