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

} // namespace orvane::platform::detail
