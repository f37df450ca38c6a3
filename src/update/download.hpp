#pragma once

#include "app/update_error.hpp"
#include "update/install_state.hpp"
#include "update/manifest.hpp"
#include "update/placement.hpp"
#include "update/progress.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace orvane {

namespace http {
class Client;
}
class DeltaIndex;
struct PatchOffer;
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

/// Entries sharing content, one group per content in order of first appearance: each
/// content is fetched once for all of its paths.
[[nodiscard]] std::vector<std::vector<const FileEntry*>>
group_by_content(const std::vector<FileEntry>& entries);

/// The content of `entry` as a verified ok file in `staging`: by `offer` first when
/// there is one, otherwise, or when the patch fails anywhere, as the whole object. A
/// failed patch takes its bytes back from `done_bytes` and adds the difference to the
/// object's length to `total_bytes`, which counted the patch.
[[nodiscard]] Result<std::filesystem::path>
fetch_content(const http::Client& client, const std::vector<std::string>& mirrors,
              const std::filesystem::path& staging, const FileEntry& entry,
              const PatchOffer* offer, ProgressState& progress, const DownloadOptions& options,
              const std::stop_token& stop);

/// Runs `job(k, stop)` for every k below `count` on up to `parallel` threads. The first
/// error, or exception, stops the other jobs (`stop` is requested; the jobs running
/// finish on their own) and is the answer; `cancel` stops them the same way and
/// answers "cancelled".
[[nodiscard]] Result<void>
run_jobs(std::size_t count, std::size_t parallel, std::stop_token cancel,
         const std::function<Result<void>(std::size_t, const std::stop_token&)>& job);

/// The download phase: fetches every object the scan asked for once, six at a time,
/// and places it at every path that needs it, recording each placed file in `state`
/// and checkpointing `state.json` now and then. The first error stops the other
/// transfers (their part files stay for the next run), saves the state and is the
/// answer. With `options.deltas`, an object whose installed file has a known hash and
/// a patch on offer is first tried as a patch; any failure of that falls back to the
/// whole object without being an error. After success the staging folder is removed.
/// `cancel` abandons the phase the same way, for a launcher that is closing.
/// `leftovers` and `game_exe` go to placement (`PlacementContext`).
[[nodiscard]] Result<void>
download_pool(const std::filesystem::path& game_dir, const std::vector<FileEntry>& fetch,
              const std::vector<std::string>& mirrors, const http::Client& client,
              ProgressState& progress, LocalState& state, const DownloadOptions& options = {},
              std::stop_token cancel = {}, const Leftovers* leftovers = nullptr,
              std::string_view game_exe = {});

} // namespace orvane
