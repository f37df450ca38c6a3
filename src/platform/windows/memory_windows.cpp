#include "platform/memory.hpp"

#include "platform/windows/win32.hpp"

namespace orvane::platform {

// The Windows heap already keeps freed blocks for reuse and hands large ones back on
// its own terms; there is no knob worth turning at start-up.
void keep_freed_memory() noexcept
{
}

void release_freed_memory() noexcept
{
    (void)::HeapCompact(::GetProcessHeap(), 0);
}

} // namespace orvane::platform
