#include "platform/memory.hpp"

#include <malloc.h>

namespace orvane::platform {

namespace {
// Blocks up to this size come from the heap, where a freed one can be used again;
// larger ones are still mapped on their own. The largest buffer of a run is the
// manifest envelope, at most 8 MiB.
constexpr int kMapThreshold = 32 * 1024 * 1024;
// Free memory at the top of the heap is kept up to this much.
constexpr int kTrimThreshold = 64 * 1024 * 1024;
} // namespace

void keep_freed_memory() noexcept
{
    // Both settings are hints; a failure only leaves glibc's defaults.
    (void)mallopt(M_MMAP_THRESHOLD, kMapThreshold);
    (void)mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void release_freed_memory() noexcept { (void)malloc_trim(0); }

} // namespace orvane::platform
