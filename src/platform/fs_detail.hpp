#pragma once

// Shared between the file functions of every system; not for use outside the platform
// layer.

#include "platform/fs.hpp"

namespace orvane::platform::detail {

/// Opens `path` the way `mode` and `links` say, writes all of `bytes`, flushes them to
/// the device when `durability` asks, and closes, reporting every step's failure.
[[nodiscard]] SysResult<void> write_with(const fs::path& path, File::Mode mode,
                                         std::string_view bytes, Durability durability,
                                         File::Links links);

/// Renames `from` over `to` as `rename_replace` does, but never by copying: a rename
/// across devices fails (EXDEV, ERROR_NOT_SAME_DEVICE).
[[nodiscard]] SysResult<void> rename_once(const fs::path& from, const fs::path& to);

} // namespace orvane::platform::detail
