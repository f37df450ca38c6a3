#pragma once

// The download phase: every content the scan asked for fetched once and put in place at
// each of its paths, several at a time, the install state saved on the way.

#include "app/update_error.hpp"
#include "update/install_state.hpp"
#include "update/manifest.hpp"
#include "update/placement.hpp"
#include "update/progress.hpp"
#include "update/transfer.hpp"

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
struct PatchOffer;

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
