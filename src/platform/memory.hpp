#pragma once

namespace orvane::platform {

/// Lets memory the process frees serve its next allocations instead of going back to
/// the system at once, up to some tens of megabytes. An update run allocates and frees
/// buffers of several megabytes one after another (the manifest's envelope, payload
/// and text, the install state); handing each back only to have the next one's pages
/// mapped and zeroed again was a sixth of a run that finds nothing to do. Call once,
/// early, before other threads start.
void keep_freed_memory() noexcept;

/// Hands memory the process has freed back to the system: for a process that stays
/// open after an update run.
void release_freed_memory() noexcept;

} // namespace orvane::platform
