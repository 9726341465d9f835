#include "app/core/allocator.hpp"

#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qel::app {
namespace {

// Fixed, so that glibc's sliding threshold (up to 32 MiB) never moves large blocks into arenas.
constexpr int kMmapThresholdBytes = 1 << 20;

}  // namespace

void tune_allocator() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace qel::app
