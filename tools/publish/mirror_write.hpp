// Writing a mirror folder safely: its lock, its staging folder, and the manifest put
// in place in one flushed rename.
#pragma once

#include "failure.hpp"
#include "layout.hpp"
#include "os.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace orvane::publish {

/// The publisher's staging folder inside a mirror folder.
[[nodiscard]] std::filesystem::path staging_dir(const std::filesystem::path& mirror_dir);

/// The last step of a publication, under the lock: keeps the signed `envelope` of
/// release `serial` in the publisher's history (a current release only: a next one
/// has reached no player yet), replaces the manifest file `name` with it in one flushed
/// rename, and empties the staging folder.
[[nodiscard]] Outcome<void> put_manifest(const std::filesystem::path& mirror_dir,
                                         std::uint64_t serial, std::string_view envelope,
                                         std::string_view name = kManifestName);

/// Takes the mirror folder's lock for `command` ("release", "push"…), so that no two
/// commands work on it at once, and starts its staging folder empty. Held until the lock
/// is destroyed. The lock is never waited for: while another command holds it this fails
/// at once, naming that command, its process and since when it holds the folder.
[[nodiscard]] Outcome<os::FileLock> lock_mirror(const std::filesystem::path& mirror_dir,
                                                std::string_view command);

} // namespace orvane::publish
