#pragma once

#include "platform/sys_error.hpp"

#include <filesystem>

namespace orvane::platform {

/// Puts the verified build `new_build` in the place of the launcher at `exe`, keeping
/// the build it replaces as `previous` (overwritten when present).
///
/// A player's shortcut must start a launcher at every moment, so the order is the
/// platform's own: where a running executable may be renamed over (Linux), the old
/// build is kept by a hard link (or a copy) first and the new one then takes the name
/// in one rename; where it may only be renamed away (Windows), it moves aside first
/// and comes back when the new build cannot take its place. On failure a runnable
/// launcher is at `exe`; `new_build` may stay behind.
[[nodiscard]] SysResult<void> swap_in_new_build(const std::filesystem::path& exe,
                                                const std::filesystem::path& new_build,
                                                const std::filesystem::path& previous);

} // namespace orvane::platform
