#include "internal/platform/allocator.h"

#include <malloc.h>

namespace morva {

namespace {
// Blocks up to this size come from the heap, not from a mapping of their own that is unmapped
// on free.
constexpr int kMapThreshold = 8 << 20;
// Free memory at the top of a heap is given back only beyond this much.
constexpr int kTrimThreshold = 16 << 20;
}  // namespace

void KeepFreedMemory() {
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace morva
