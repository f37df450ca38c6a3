#pragma once

// One object's way from a mirror to a verified file in the staging folder: the
// transfer, its resumption from a part file, and the retries over the mirrors.

#include "app/update_error.hpp"
#include "update/manifest.hpp"
#include "update/placement.hpp"
#include "update/progress.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

namespace orvane {

namespace http {
class Client;
}
class DeltaIndex;
class RateLimiter;

/// The download engine's limits. The defaults are the launcher's; tests shorten them.
struct DownloadOptions {
    /// A transfer that receives nothing for this long fails as "stalled".
    std::chrono::milliseconds stall{30'000};
    /// A transfer that receives fewer bytes than this in any period of `stall` fails as
    /// "stalled" too: a mirror dripping a byte now and then must not hold a run forever.
    std::uint64_t stall_floor = 64 * 1024;
    /// Attempt k waits k times this long first.
    std::chrono::milliseconds retry_pause{400};
    /// Objects in flight at once.
    std::size_t parallel = 6;
    /// The install state is saved when a file is placed more than this long after the
    /// last save.
    std::chrono::milliseconds checkpoint_every{3'000};
    RenameRetry rename{};
    /// Patches the mirrors offer for this release; without them every object is
    /// fetched whole. Not owned.
    const DeltaIndex* deltas = nullptr;
    /// The process's download speed limit, which every object and patch transfer counts
    /// against; none when null. Not owned.
    RateLimiter* limiter = nullptr;
    /// The pre-download store to take verified contents from before asking a mirror;
    /// none when empty.
    std::filesystem::path predownloaded;
};

/// The staging folder of a game folder: `.ovlauncher/tmp`.
[[nodiscard]] std::filesystem::path staging_dir(const std::filesystem::path& game_dir);

/// Transfers one object, resuming a part file left by an earlier attempt or run, with
/// retries over the mirrors in turn (at least 3 attempts, two per mirror), verifies it
/// and returns the path of the verified ok file in `staging`. `done_bytes` of
/// `progress` follows the bytes received and is taken back when an attempt fails.
[[nodiscard]] Result<std::filesystem::path> download_object(
    const http::Client& client, const std::vector<std::string>& mirrors,
    const std::filesystem::path& staging, const FileEntry& entry, ProgressState& progress,
    const DownloadOptions& options = {}, std::stop_token stop = {});

/// One transfer of a file of `length` bytes from `url` into `part`, continuing after
/// the `existing` bytes already there when the server agrees, with the stall limit of
/// `options`. Received bytes are added to `done_bytes` and to `counted`.
[[nodiscard]] Result<void> receive_part(const http::Client& client, const std::string& url,
                                        const std::filesystem::path& part, std::uint64_t length,
                                        std::uint64_t existing, ProgressState& progress,
                                        std::uint64_t& counted, const DownloadOptions& options,
                                        const std::stop_token& stop);

} // namespace orvane
