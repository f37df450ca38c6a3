#pragma once

#include "app/update_error.hpp"
#include "platform/fs.hpp"
#include "update/install_state.hpp"
#include "update/manifest.hpp"
#include "update/progress.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane {

struct ScanResult {
    /// Entries whose file is missing or does not match, in the order the workers
    /// finished them.
    std::vector<FileEntry> fetch;
    /// The state it was given, with the file map rebuilt from what was found.
    LocalState state;
    /// The rebuilt file map holds exactly the records it was given: no record added,
    /// changed or dropped.
    bool same_files = false;
    /// The records it was given that no manifest entry spells the same way: files an
    /// earlier release installed that this one no longer lists.
    std::unordered_map<std::string, Known> unlisted;
};

/// How many scan workers run for `processors` logical processors as the system reports
/// them: all of them up to 8, 8 beyond that, and 4 when the system cannot tell (0).
[[nodiscard]] unsigned scan_worker_count(unsigned processors) noexcept;

/// Compares every manifest entry with the game folder on several threads.
///
/// An ordinary scan trusts the cached hash of a file whose size and modification time
/// are unchanged and reads nothing else; `verify` hashes every file of the right size.
/// No per-file problem fails the scan: such a file is simply fetched again. The scan
/// fails only when a worker cannot start or breaks an internal invariant, as the
/// `invalid` error with a description of what happened.
[[nodiscard]] Result<ScanResult> scan_files(const std::vector<FileEntry>& files, LocalState state,
                                            const std::filesystem::path& game_dir, bool verify,
                                            ProgressState& progress);

/// The same with an explicit processor count, for tests of the worker rule.
[[nodiscard]] Result<ScanResult> scan_files(const std::vector<FileEntry>& files, LocalState state,
                                            const std::filesystem::path& game_dir, bool verify,
                                            ProgressState& progress, unsigned processors);

namespace detail {
/// Called by a scan worker before it examines entry `index`. Tests use it to break a
/// worker from inside; it is empty otherwise.
inline void (*scan_before_examine)(std::size_t index) = nullptr;
} // namespace detail

/// SHA-256 of a whole file in 64 lowercase hex digits, read through one 1 MiB buffer.
[[nodiscard]] SysResult<std::string> hash_file(const std::filesystem::path& path);
/// The same for a file already open, read from where it stands to its end.
[[nodiscard]] SysResult<std::string> hash_file(platform::File& file);
/// The same through the caller's buffer (not empty), for callers that hash many files:
/// a fresh buffer per file costs more than hashing a small file.
[[nodiscard]] SysResult<std::string> hash_file(platform::File& file, std::span<std::byte> buffer);

} // namespace orvane
