// The step after a run that ends ready: the mirror's next release, announced ahead of
// its day, fetched into the pre-download store while the game can be played.
#include "update/run_internal.hpp"

#include "base/http.hpp"
#include "base/rate_limit.hpp"
#include "platform/fs.hpp"

#include <fmt/format.h>
#include <thread>

namespace orvane::run_detail {
namespace {

/// "could not be fetched" or "is refused", for the log.
std::string_view unusable(const UpdateError& error)
{
    return error.kind() == UpdateError::Kind::offline ? "could not be fetched" : "is refused";
}

} // namespace

void predownload_next(App& app, EventSink& events, const RunOptions& options,
                      const DownloadOptions& transfers, const std::filesystem::path& game_dir,
                      const std::vector<std::string>& mirrors, std::uint64_t current_serial,
                      std::int64_t judged_at, const std::stop_token& stop)
{
    const http::Client* client = app.http_client();
    if (client == nullptr || mirrors.empty() || stop.stop_requested()) {
        return;
    }
    const std::filesystem::path store = predownload_dir(game_dir);
    // The run's stop ends this request too: a new run must not wait for a slow mirror.
    auto next = fetch_next_manifest(*client, mirrors.front(), app.endpoints().manifest_key,
                                    kManifestLimit, stop);
    if (!next) {
        if (stop.stop_requested()) {
            return;
        }
        // An announcement that cannot be read is not the absence of one: the record
        // says so, and the store keeps what it holds for when the mirror answers again.
        log_line(game_dir,
                 fmt::format("pre-download: the next release of {} {} ({}): {}", mirrors.front(),
                             unusable(next.error()), next.error().code(), next.error().detail()));
        PredownloadRecord failed;
        failed.state = predownload_state::error;
        failed.error = std::move(next.error());
        emit_predownload(events, failed);
        return;
    }
    if (!*next) {
        // Nothing is announced: whatever the store holds was for a release that is
        // current now, or was withdrawn.
        (void)platform::remove_tree(store);
        return;
    }
    const Manifest& release = **next;
    if (auto problem = next_release_problem(release, current_serial, judged_at)) {
        if (release.serial <= current_serial) {
            // An announcement the installed release has caught up with: nothing is ahead.
            log_line(game_dir, fmt::format("pre-download: release {} of {} is ignored: {}",
                                           release.serial, mirrors.front(), *problem));
            (void)platform::remove_tree(store);
            return;
        }
        // Announced and signed, but its validity has ended: the publisher must sign it
        // again, which the record tells rather than hides.
        log_line(game_dir, fmt::format("pre-download: release {} of {} is refused: {}",
                                       release.serial, mirrors.front(), *problem));
        PredownloadRecord failed;
        failed.state = predownload_state::error;
        failed.version = release.client.version;
        failed.serial = release.serial;
        failed.available_at = release.available_at;
        failed.error = UpdateError::expired(static_cast<std::int64_t>(release.expires.value_or(0)));
        emit_predownload(events, failed);
        return;
    }

    PredownloadRecord record;
    record.version = release.client.version;
    record.serial = release.serial;
    record.available_at = release.available_at;
    ProgressState progress;
    const auto fill = [&](PredownloadRecord& r) {
        r.done_bytes = progress.done_bytes.load();
        r.total_bytes = progress.total_bytes.load();
        r.done_files = progress.done_files.load();
        r.total_files = progress.total_files.load();
    };
    app.predownloading = true;
    Result<void> done = tl::unexpected(UpdateError::invalid("the pre-download did not run"));
    {
        std::jthread ticker(progress_ticker, std::cref(progress), options.tick, transfers.limiter,
                            [&](std::uint64_t rate, bool paused) {
                                PredownloadRecord r = record;
                                r.state = predownload_state::downloading;
                                fill(r);
                                r.bytes_per_sec = rate;
                                r.paused = paused;
                                emit_predownload(events, r);
                            });
        try {
            done = predownload_release(*client, mirrors, game_dir, release, progress, transfers,
                                       options.free_space, stop);
        } catch (const std::exception& e) {
            done = tl::unexpected(UpdateError::invalid(e.what()));
        }
    }
    transfers.limiter->resume();
    app.predownloading = false;
    if (!done && stop.stop_requested()) {
        // The launcher is closing or a new run starts: the part files wait for the next.
        return;
    }
    fill(record);
    if (done) {
        record.state = predownload_state::ready;
    } else {
        record.state = predownload_state::error;
        log_line(game_dir, fmt::format("pre-download of release {} failed ({}): {}", release.serial,
                                       done.error().code(), done.error().detail()));
        record.error = std::move(done.error());
    }
    emit_predownload(events, record);
}

} // namespace orvane::run_detail
