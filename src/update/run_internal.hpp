#pragma once

// What the update run shares with the files beside it: the records it sends, the
// smoothed rate, the game folder's log, and the pre-download that follows a ready run.

#include "app/app.hpp"
#include "app/event_sink.hpp"
#include "update/predownload.hpp"
#include "update/progress.hpp"
#include "update/run.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::run_detail {

/// Sends a "sync" record; a record that cannot be delivered changes nothing.
void emit_progress(EventSink& events, const Progress& progress);

/// Hands `send` the smoothed rate about every `tick` until stopped. While the player
/// has paused the transfers (`limiter`), `paused` says so and the rate is 0; it is
/// measured afresh after the pause.
void progress_ticker(std::stop_token stop, const ProgressState& state,
                     std::chrono::milliseconds tick, RateLimiter* limiter,
                     const std::function<void(std::uint64_t rate, bool paused)>& send);

/// Sends a "predownload" record, as `emit_progress`.
void emit_predownload(EventSink& events, const PredownloadRecord& record);

/// Appends "{seconds} v1.1.0 {text}" to the game folder's `launcher.log`; failures are
/// ignored, as for `log_failed_run`.
void log_line(const std::filesystem::path& game_dir, std::string_view text) noexcept;

/// After a run that ended ready with release `current_serial` from `mirrors.front()`:
/// that mirror's next release, if it offers one that verifies and follows the installed
/// one, fetched into the pre-download store. A mirror without one empties the store; a
/// next release that is refused changes nothing but the log.
void predownload_next(App& app, EventSink& events, const RunOptions& options,
                      const DownloadOptions& transfers, const std::filesystem::path& game_dir,
                      const std::vector<std::string>& mirrors, std::uint64_t current_serial,
                      std::int64_t judged_at, const std::stop_token& stop);

} // namespace orvane::run_detail
