#include "update/run.hpp"

#include "app/version.hpp"
#include "base/http.hpp"
#include "base/rate_limit.hpp"
#include "base/utc_time.hpp"
#include "platform/fs.hpp"
#include "platform/memory.hpp"
#include "settings/settings.hpp"
#include "update/delta.hpp"
#include "update/disk_space.hpp"
#include "update/install_state.hpp"
#include "update/mirrors.hpp"
#include "update/predownload.hpp"
#include "update/scan.hpp"
#include "update/self_update.hpp"

#include <cmath>
#include <condition_variable>
#include <fmt/format.h>
#include <future>
#include <limits>
#include <mutex>

namespace orvane {
namespace {

void emit_progress(EventSink& events, const Progress& progress)
{
    try {
        events.emit("sync", progress.to_json());
    } catch (...) {
        // A record that cannot be delivered changes nothing about the run.
    }
}

/// Hands `send` the smoothed rate about every `tick` until stopped. While the player
/// has paused the transfers (`limiter`), `paused` says so and the rate is 0; it is
/// measured afresh after the pause.
void progress_ticker(std::stop_token stop, const ProgressState& state,
                     std::chrono::milliseconds tick, RateLimiter* limiter,
                     const std::function<void(std::uint64_t rate, bool paused)>& send)
{
    using Clock = std::chrono::steady_clock;
    auto last_time = Clock::now();
    std::uint64_t last_bytes = 0;
    double rate = 0;
    std::mutex mutex;
    std::condition_variable_any wake;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            if (wake.wait_for(lock, stop, tick, [] { return false; }), stop.stop_requested()) {
                return;
            }
        }
        const std::uint64_t bytes = state.done_bytes.load();
        const auto now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - last_time).count();
        const bool paused = limiter != nullptr && limiter->paused();
        rate = paused ? 0 : next_rate(rate, bytes >= last_bytes ? bytes - last_bytes : 0, seconds);
        last_time = now;
        last_bytes = bytes;
        if (stop.stop_requested()) {
            return;
        }
        send(rate_to_u64(rate), paused);
    }
}

void emit_predownload(EventSink& events, const PredownloadRecord& record)
{
    try {
        events.emit("predownload", record.to_json());
    } catch (...) {
    }
}

/// Appends "{seconds} v1.1.0 {text}" to the game folder's `launcher.log`; failures are
/// ignored, as for `log_failed_run`.
void log_line(const std::filesystem::path& game_dir, std::string_view text) noexcept
{
    try {
        if (auto dir = make_state_dir(game_dir)) {
            (void)platform::append_log_line(*dir / "launcher.log",
                                            fmt::format("v{} {}", launcher_version(), text));
        }
    } catch (...) {
    }
}

/// After a run that ended ready with release `current_serial` from `mirrors.front()`:
/// that mirror's next release, if it offers one that verifies and follows the installed
/// one, fetched into the pre-download store. A mirror without one empties the store; a
/// next release that is refused changes nothing but the log.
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
    auto next = fetch_next_manifest(*client, mirrors.front(), app.endpoints().manifest_key);
    if (!next) {
        log_line(game_dir, fmt::format("pre-download: the next release of {} is refused ({}): {}",
                                       mirrors.front(), next.error().code(), next.error().detail()));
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
        log_line(game_dir, fmt::format("pre-download: release {} of {} is ignored: {}",
                                       release.serial, mirrors.front(), *problem));
        if (release.serial <= current_serial) {
            (void)platform::remove_tree(store);
        }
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

} // namespace

double next_rate(double rate, std::uint64_t bytes, double seconds)
{
    if (!(seconds > 0)) {
        return rate;
    }
    const double sample = static_cast<double>(bytes) / seconds;
    return rate == 0 ? sample : 0.15 * sample + 0.85 * rate;
}

std::uint64_t rate_to_u64(double rate)
{
    if (std::isnan(rate) || rate <= 0) {
        return 0;
    }
    if (rate >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(rate);
}

void log_failed_run(const std::filesystem::path& game_dir, const UpdateError& error) noexcept
{
    try {
        log_line(game_dir, fmt::format("sync failed ({}): {}", error.code(), error.detail()));
    } catch (...) {
    }
}

void run_update(App& app, EventSink& events, const RunOptions& options, bool verify, std::stop_token stop)
{
    // Every transfer of the run counts against the process's one speed limit, which
    // the player may change while it runs, and may be paused by the player.
    DownloadOptions transfers = options.download;
    if (transfers.limiter == nullptr) {
        transfers.limiter = &app.download_limiter();
    }
    // Each run starts unpaused, whatever the last one was left at.
    transfers.limiter->resume();

    ProgressState progress;
    std::jthread ticker(progress_ticker, std::cref(progress), options.tick, transfers.limiter,
                        [&progress, &events](std::uint64_t rate, bool paused) {
                            Progress record = progress_snapshot(progress, rate);
                            record.paused = paused;
                            emit_progress(events, record);
                        });

    const Settings settings = app.settings();
    const auto game_dir_of = [&](const Settings& s) { return options.game_dir ? *options.game_dir : effective_game_dir(s); };
    const std::filesystem::path game_dir = game_dir_of(settings);

    // The one reading of the clock for the whole run. Releases are judged against no
    // earlier moment than the launcher's build: a clock stuck in the past must not make
    // a release that had expired before this launcher existed look current.
    const std::int64_t clock_time = options.clock ? options.clock() : utc::now();
    const std::int64_t judged_at = std::max(clock_time, options.built_after);

    std::optional<Manifest> accepted;
    std::vector<std::string> serving; // the mirrors, the one that answered first
    bool restarted = false;
    const auto run = [&]() -> Result<void> {
        std::vector<std::string> mirrors = update_mirrors(app.endpoints());
        set_phase(progress, phase::checking);
        const http::Client* client = app.http_client();
        if (client == nullptr) {
            return tl::unexpected(UpdateError::offline("no HTTP client"));
        }
        // The install state is read on a second thread while the manifest is fetched and
        // decoded: both are large (4 and 8 MB for 50,000 files) and neither needs the
        // other. Nothing writes state.json during this time. (Without a thread to spare
        // it is read at .get(), in turn.)
        auto loading = std::async(std::launch::async | std::launch::deferred,
                                  [&game_dir] { return load_state(game_dir); });
        auto fetched = fetch_manifest(*client, mirrors, app.endpoints().manifest_key,
                                      std::chrono::seconds(20), options.on_mirror_failed, judged_at);
        if (!fetched) {
            return tl::unexpected(std::move(fetched.error()));
        }
        if (auto fresh = check_rollback(fetched->manifest.serial, settings.max_serial); !fresh) {
            return fresh;
        }
        promote_mirror(mirrors, fetched->mirror);
        serving = mirrors;
        Manifest& manifest = fetched->manifest;
        LocalState state = loading.get();
        // Whatever this run writes of the state says when it ran.
        state.run_at = clock_time > 0 ? static_cast<std::uint64_t>(clock_time) : 0;

        Progress versions = progress_snapshot(progress, 0);
        versions.phase = phase::checking;
        versions.done_bytes = versions.total_bytes = versions.done_files = versions.total_files = 0;
        versions.file.clear();
        versions.installed = state.client_version;
        versions.available = manifest.client.version;
        emit_progress(events, versions);

        if (options.self_update) {
            if (needs_self_update(manifest, options.self_update->exe)) {
                auto swapped = apply_self_update(*manifest.launcher, mirrors, *client, progress,
                                                 options.self_update->exe, options.self_update->restart,
                                                 transfers, stop);
                if (!swapped) {
                    return swapped;
                }
                restarted = true;
                return {};
            }
        } else if (offers_newer_launcher(manifest) && options.on_newer_launcher) {
            options.on_newer_launcher(manifest.launcher->version);
        }

        // A run that finds everything as state.json describes it leaves the file alone:
        // writing the same state again would only cost time and wear.
        const bool same_release = state.serial == manifest.serial &&
                                  state.client_version == manifest.client.version &&
                                  state.game_exe == manifest.game_exe;

        set_phase(progress, verify ? phase::verifying : phase::scanning);
        Result<ScanResult> scanned = tl::unexpected(UpdateError::invalid("the scan did not run"));
        try {
            scanned = scan_files(manifest.files, std::move(state), game_dir, verify, progress);
        } catch (const std::exception& e) {
            return tl::unexpected(UpdateError::invalid(e.what()));
        }
        if (!scanned) {
            return tl::unexpected(std::move(scanned.error()));
        }
        state = std::move(scanned->state);
        if (options.on_scanned) {
            options.on_scanned(manifest.files.size(), scanned->fetch.size());
        }
        const bool unchanged = same_release && scanned->same_files && scanned->fetch.empty();
        if (!scanned->fetch.empty()) {
            // Until this release is complete, the state saved on the way keeps the files
            // of the earlier one that this one drops: should one of them stand in a new
            // file's way, the next run must still know it as the launcher's own.
            std::vector<std::string> unlisted;
            unlisted.reserve(scanned->unlisted.size());
            for (auto& [path, known] : scanned->unlisted) {
                unlisted.push_back(path);
                state.files.emplace(path, std::move(known));
            }
            const Leftovers leftovers(unlisted, manifest.files);
            // Files fetched ahead of this release's day are taken from the pre-download
            // store, which already holds their room.
            DownloadOptions download = transfers;
            std::vector<FileEntry> to_receive;
            if (auto kind = platform::entry_kind(predownload_dir(game_dir));
                kind && *kind == platform::EntryKind::folder) {
                download.predownloaded = predownload_dir(game_dir);
                for (const FileEntry& entry : scanned->fetch) {
                    if (!is_predownloaded(download.predownloaded, entry)) {
                        to_receive.push_back(entry);
                    }
                }
            }
            const std::vector<FileEntry>& received =
                download.predownloaded.empty() ? scanned->fetch : to_receive;
            // A run that cannot fit ends before its first transfer, not hours later with
            // half a game and a full disk.
            const std::uint64_t needed = space_needed(game_dir, received, options.download.parallel);
            const auto free = options.free_space ? options.free_space(game_dir) : free_space_for(game_dir);
            if (auto room = check_free_space(needed, free); !room) {
                (void)save_state(state, game_dir);
                return room;
            }
            // Patches are asked for only where an installed file's content is known;
            // the index comes from the mirror that served the manifest.
            DeltaIndex deltas;
            if (may_patch(received, state)) {
                deltas =
                    fetch_delta_index(*client, mirrors.front(), manifest.serial, download, stop);
                download.deltas = &deltas;
            }
            if (auto downloaded =
                    download_pool(game_dir, scanned->fetch, mirrors, *client, progress, state,
                                  download, stop, &leftovers, manifest.game_exe);
                !downloaded) {
                return downloaded;
            }
            for (const std::string& path : unlisted) {
                state.files.erase(path);
            }
        }

        if (!unchanged) {
            state.serial = manifest.serial;
            state.client_version = manifest.client.version;
            state.game_exe = manifest.game_exe;
            if (auto saved = save_state(state, game_dir); !saved) {
                return saved;
            }
        }
        app.set_game_exe(manifest.game_exe);
        app.with_settings([&](Settings& s) {
            if (s.max_serial < manifest.serial) {
                s.max_serial = manifest.serial;
                (void)store_settings(s, app.data_dir());
            }
        });
        accepted = std::move(manifest);
        return {};
    };

    Result<void> outcome;
    try {
        outcome = run();
    } catch (const std::exception& e) {
        outcome = tl::unexpected(UpdateError::invalid(e.what()));
    }

    ticker.request_stop();
    ticker.join();
    transfers.limiter->resume();
    if (restarted) {
        // The process is being replaced; the new launcher starts its own run.
        return;
    }

    Progress last = progress_snapshot(progress, 0);
    if (outcome) {
        app.can_play = true;
        last.phase = phase::ready;
        last.installed = accepted->client.version;
        last.available = accepted->client.version;
        last.can_play = true;
    } else {
        const std::filesystem::path dir_now = game_dir_of(app.settings());
        const LocalState installed = load_state(dir_now);
        // Releases that look expired to a clock reading before this launcher was built,
        // or well before the last run, say nothing about the mirrors: the clock is
        // wrong, and that is what the player can mend.
        if (outcome.error().kind() == UpdateError::Kind::expired &&
            (clock_time < options.built_after - kClockSlack ||
             clock_time < static_cast<std::int64_t>(
                              std::min<std::uint64_t>(installed.run_at, INT64_MAX)) -
                              kClockSlack)) {
            outcome = tl::unexpected(UpdateError::clock(clock_time));
        }
        const UpdateError& error = outcome.error();
        log_failed_run(dir_now, error);
        const bool offline = error.kind() == UpdateError::Kind::offline;
        // Stale release information, like no answer at all, blocks updating, never
        // playing what is installed.
        const bool stale = error.kind() == UpdateError::Kind::expired ||
                           error.kind() == UpdateError::Kind::clock;
        const bool playable = (offline || stale) && installed.serial != 0;
        app.can_play = playable;
        if (playable) {
            app.set_game_exe(installed.game_exe);
        }
        last.phase = offline ? phase::offline : phase::error;
        last.installed = installed.client_version;
        last.can_play = playable;
        last.error = error;
    }
    app.updating = false;
    emit_progress(events, last);
    if (outcome && options.predownload) {
        predownload_next(app, events, options, transfers, game_dir, serving, accepted->serial,
                         judged_at, stop);
    }
}

Result<void> UpdateRunner::pause_sync()
{
    if (!m_app.updating.load() && !m_app.predownloading.load()) {
        return tl::unexpected(UpdateError::invalid("not updating"));
    }
    m_app.download_limiter().pause();
    return {};
}

Result<void> UpdateRunner::resume_sync()
{
    m_app.download_limiter().resume();
    return {};
}

Result<void> UpdateRunner::start_sync(bool verify)
{
    if (m_app.updating.exchange(true)) {
        return tl::unexpected(UpdateError::busy("already updating"));
    }
    m_app.can_play = false;
    // The previous run has cleared `updating`, so its thread is at most sending its
    // last record, or fetching the next release ahead of its day, which stops within
    // a second.
    if (m_thread.joinable()) {
        m_thread.request_stop();
        m_thread.join();
    }
    try {
        m_thread = std::jthread([this, verify](std::stop_token stop) {
            run_update(m_app, m_events, m_options, verify, std::move(stop));
            // The launcher stays open after a run; what the run freed goes back.
            platform::release_freed_memory();
        });
    } catch (const std::system_error& e) {
        m_app.updating = false;
        return tl::unexpected(UpdateError::invalid(std::string("cannot start the update run: ") + e.what()));
    }
    return {};
}

void UpdateRunner::wait()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

} // namespace orvane
