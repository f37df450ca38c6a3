#include "update/run.hpp"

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
#include "update/run_internal.hpp"
#include "update/scan.hpp"
#include "update/self_update.hpp"

#include <fmt/format.h>
#include <future>
#include <thread>

namespace orvane {
namespace {

using run_detail::emit_progress;
using run_detail::predownload_next;
using run_detail::progress_ticker;

/// One update run: what it was started with, what it has learnt so far, and its steps
/// in the order `run` takes them.
class UpdateRun {
public:
    UpdateRun(App& app, EventSink& events, const RunOptions& options, bool verify,
              std::stop_token stop)
        : m_app(app), m_events(events), m_options(options), m_verify(verify),
          m_stop(std::move(stop)), m_transfers(transfer_options(app, options)),
          m_settings(app.settings()), m_game_dir(game_dir_of(m_settings)),
          m_clock_time(options.clock ? options.clock() : utc::now()),
          // Releases are judged against no earlier moment than the launcher's build: a
          // clock stuck in the past must not make a release that had expired before
          // this launcher existed look current. The last run's time raises the floor
          // further once the install state has been read (`judged_after`).
          m_judged_at(std::max(m_clock_time, options.built_after))
    {
    }

    void run()
    {
        Result<Ended> outcome = tl::unexpected(UpdateError::invalid("the run did not start"));
        {
            std::jthread ticker(progress_ticker, std::cref(m_progress), m_options.tick,
                                m_transfers.limiter, [this](std::uint64_t rate, bool paused) {
                                    Progress record = progress_snapshot(m_progress, rate);
                                    record.paused = paused;
                                    emit_progress(m_events, record);
                                });
            try {
                outcome = update();
            } catch (const std::exception& e) {
                outcome = tl::unexpected(UpdateError::invalid(e.what()));
            }
        } // the ticker has stopped: the last record below is the last one
        m_transfers.limiter->resume();
        if (outcome && *outcome == Ended::restarting) {
            // The process is being replaced; the new launcher starts its own run.
            return;
        }
        Result<void> ended;
        if (!outcome) {
            ended = tl::unexpected(std::move(outcome.error()));
        }
        report_end(std::move(ended));
        if (outcome && m_options.predownload) {
            predownload_next(m_app, m_events, m_options, m_transfers, m_game_dir, m_serving,
                             m_accepted->serial, m_judged_at, m_stop);
        }
    }

private:
    enum class Ended { ready, restarting };

    /// Every transfer of the run counts against the process's one speed limit, which
    /// the player may change while it runs, and may be paused by the player. Each run
    /// starts unpaused, whatever the last one was left at.
    static DownloadOptions transfer_options(App& app, const RunOptions& options)
    {
        DownloadOptions transfers = options.download;
        if (transfers.limiter == nullptr) {
            transfers.limiter = &app.download_limiter();
        }
        transfers.limiter->resume();
        return transfers;
    }

    [[nodiscard]] std::filesystem::path game_dir_of(const Settings& settings) const
    {
        return m_options.game_dir ? *m_options.game_dir : effective_game_dir(settings);
    }

    /// The steps of a run, each ending it early when it fails.
    Result<Ended> update()
    {
        std::vector<std::string> mirrors = update_mirrors(m_app.endpoints());
        set_phase(m_progress, phase::checking);
        const http::Client* client = m_app.http_client();
        if (client == nullptr) {
            return tl::unexpected(UpdateError::offline("no HTTP client"));
        }
        // The install state is read on a second thread while the manifest is fetched and
        // decoded: both are large (4 and 8 MB for 50,000 files) and neither needs the
        // other. Nothing writes state.json during this time. (Without a thread to spare
        // it is read at .get(), in turn.)
        auto loading = std::async(std::launch::async | std::launch::deferred,
                                  [this] { return load_state(m_game_dir); });
        std::optional<LocalState> loaded;
        const auto installed = [&]() -> LocalState& {
            if (!loaded) {
                loaded = loading.get();
            }
            return *loaded;
        };
        auto fetched = fetch_release(*client, mirrors, [&] { return judged_after(installed()); });
        if (!fetched) {
            return tl::unexpected(std::move(fetched.error()));
        }
        Manifest& manifest = *fetched;
        LocalState state = std::move(installed());
        state.run_at = recorded_time(state, manifest);
        report_versions(state, manifest);

        if (auto replaced = replace_launcher(*client, mirrors, manifest); !replaced || *replaced) {
            return replaced ? Result<Ended>(Ended::restarting)
                            : tl::unexpected(std::move(replaced.error()));
        }

        // A run that finds everything as state.json describes it leaves the file alone:
        // writing the same state again would only cost time and wear.
        const bool same_release = state.serial == manifest.serial &&
                                  state.client_version == manifest.client.version &&
                                  state.game_exe == manifest.game_exe;
        auto scanned = scan(manifest, std::move(state));
        if (!scanned) {
            return tl::unexpected(std::move(scanned.error()));
        }
        state = std::move(scanned->state);
        const bool unchanged = same_release && scanned->same_files && scanned->fetch.empty();
        if (!scanned->fetch.empty()) {
            if (auto received = receive_files(*client, mirrors, manifest, *scanned, state);
                !received) {
                return tl::unexpected(std::move(received.error()));
            }
        }
        if (auto recorded = record_release(manifest, state, unchanged); !recorded) {
            return tl::unexpected(std::move(recorded.error()));
        }
        m_accepted = std::move(manifest);
        return Ended::ready;
    }

    /// The signed manifest of the first mirror that gives one that verifies, is current
    /// at `judged_at` and is not older than a release this launcher has already
    /// accepted; that mirror goes first. A mirror passed over for a stale release leaves
    /// a line in the log even when another one serves: it is what its operator must hear.
    Result<Manifest> fetch_release(const http::Client& client, std::vector<std::string>& mirrors,
                                   std::function<std::int64_t()> judged_at)
    {
        const auto passed_over = [this](std::string_view mirror, const UpdateError& error) {
            if (error.kind() == UpdateError::Kind::rollback ||
                error.kind() == UpdateError::Kind::expired) {
                run_detail::log_line(m_game_dir, fmt::format("mirror {} passed over ({}): {}", mirror,
                                                             error.code(), error.detail()));
            }
            if (m_options.on_mirror_failed) {
                m_options.on_mirror_failed(mirror, error);
            }
        };
        auto fetched = fetch_manifest(client, mirrors, m_app.endpoints().manifest_key,
                                      kManifestLimit, passed_over,
                                      Acceptance{std::move(judged_at), m_settings.max_serial});
        if (!fetched) {
            return tl::unexpected(std::move(fetched.error()));
        }
        promote_mirror(mirrors, fetched->mirror);
        m_serving = mirrors;
        return std::move(fetched->manifest);
    }

    /// The time releases are judged by: never before the launcher's build, nor before
    /// the latest run this game folder recorded, so that a clock set back cannot make a
    /// release that had already expired current again.
    std::int64_t judged_after(const LocalState& installed)
    {
        const auto last_run =
            static_cast<std::int64_t>(std::min<std::uint64_t>(installed.run_at, INT64_MAX));
        m_judged_at = std::max(m_judged_at, last_run);
        return m_judged_at;
    }

    /// The time this run leaves in the state it writes: its clock, but never less than
    /// an earlier run's while releases expire. The recorded time cannot run away: a
    /// release that expires was taken only before its expiry, at or after this time.
    /// Without an expiry the clock's own reading is kept, so that a clock once far ahead
    /// leaves nothing behind for a later release that does expire.
    [[nodiscard]] std::uint64_t recorded_time(const LocalState& installed,
                                              const Manifest& manifest) const
    {
        const std::uint64_t clock = m_clock_time > 0 ? static_cast<std::uint64_t>(m_clock_time) : 0;
        return manifest.expires ? std::max(clock, installed.run_at) : clock;
    }

    /// The record that tells the page which versions are installed and on offer.
    void report_versions(const LocalState& state, const Manifest& manifest)
    {
        Progress versions = progress_snapshot(m_progress, 0);
        versions.phase = phase::checking;
        versions.done_bytes = versions.total_bytes = versions.done_files = versions.total_files = 0;
        versions.file.clear();
        versions.installed = state.client_version;
        versions.available = manifest.client.version;
        emit_progress(m_events, versions);
    }

    /// True when a newer launcher has been put in place and is being started. Without
    /// the means to replace itself (the headless runner) a newer one is only reported.
    Result<bool> replace_launcher(const http::Client& client, const std::vector<std::string>& mirrors,
                                  const Manifest& manifest)
    {
        if (!m_options.self_update) {
            if (offers_newer_launcher(manifest) && m_options.on_newer_launcher) {
                m_options.on_newer_launcher(manifest.launcher->version);
            }
            return false;
        }
        if (!needs_self_update(manifest, m_options.self_update->exe)) {
            return false;
        }
        auto swapped = apply_self_update(*manifest.launcher, mirrors, client, m_progress,
                                         m_options.self_update->exe,
                                         m_options.self_update->restart, m_transfers, m_stop);
        if (!swapped) {
            return tl::unexpected(std::move(swapped.error()));
        }
        return true;
    }

    Result<ScanResult> scan(const Manifest& manifest, LocalState state)
    {
        set_phase(m_progress, m_verify ? phase::verifying : phase::scanning);
        Result<ScanResult> scanned = tl::unexpected(UpdateError::invalid("the scan did not run"));
        try {
            scanned = scan_files(manifest.files, std::move(state), m_game_dir, m_verify, m_progress);
        } catch (const std::exception& e) {
            return tl::unexpected(UpdateError::invalid(e.what()));
        }
        if (scanned && m_options.on_scanned) {
            m_options.on_scanned(manifest.files.size(), scanned->fetch.size());
        }
        return scanned;
    }

    /// Brings every file the scan found missing or different, from the pre-download
    /// store, by patch or whole, and puts it in place.
    Result<void> receive_files(const http::Client& client, const std::vector<std::string>& mirrors,
                               const Manifest& manifest, ScanResult& scanned, LocalState& state)
    {
        // Until this release is complete, the state saved on the way keeps the files of
        // the earlier one that this one drops: should one of them stand in a new file's
        // way, the next run must still know it as the launcher's own.
        std::vector<std::string> unlisted;
        unlisted.reserve(scanned.unlisted.size());
        for (auto& [path, known] : scanned.unlisted) {
            unlisted.push_back(path);
            state.files.emplace(path, std::move(known));
        }
        const Leftovers leftovers(unlisted, manifest.files);

        DownloadOptions download = m_transfers;
        std::vector<FileEntry> not_stored;
        const std::vector<FileEntry>& received = from_mirrors(scanned.fetch, download, not_stored);
        if (auto room = check_room(received); !room) {
            (void)save_state(state, m_game_dir);
            return room;
        }
        // Patches are asked for only where an installed file's content is known; the
        // index comes from the mirror that served the manifest.
        DeltaIndex deltas;
        if (may_patch(received, state)) {
            deltas = fetch_delta_index(client, mirrors.front(), manifest.serial, download, m_stop);
            download.deltas = &deltas;
        }
        if (auto downloaded = download_pool(m_game_dir, scanned.fetch, mirrors, client, m_progress,
                                            state, download, m_stop, &leftovers, manifest.game_exe);
            !downloaded) {
            return downloaded;
        }
        for (const std::string& path : unlisted) {
            state.files.erase(path);
        }
        return {};
    }

    /// The files of `fetch` that come from a mirror: files fetched ahead of this
    /// release's day are taken from the pre-download store (which `download` is then
    /// told of), which already holds their room. `storage` holds the list when it is
    /// not `fetch` itself.
    const std::vector<FileEntry>& from_mirrors(const std::vector<FileEntry>& fetch,
                                               DownloadOptions& download,
                                               std::vector<FileEntry>& storage) const
    {
        const std::filesystem::path store = predownload_dir(m_game_dir);
        const auto kind = platform::entry_kind(store);
        if (!kind || *kind != platform::EntryKind::folder) {
            return fetch;
        }
        download.predownloaded = store;
        for (const FileEntry& entry : fetch) {
            if (!is_predownloaded(store, entry)) {
                storage.push_back(entry);
            }
        }
        return storage;
    }

    /// A run that cannot fit ends before its first transfer, not hours later with half a
    /// game and a full disk.
    Result<void> check_room(const std::vector<FileEntry>& received) const
    {
        const std::uint64_t needed = space_needed(m_game_dir, received, m_options.download.parallel);
        const auto free = m_options.free_space ? m_options.free_space(m_game_dir)
                                               : free_space_for(m_game_dir);
        return check_free_space(needed, free);
    }

    /// The game folder now holds `manifest`'s release: the state says so (unless it
    /// already did), the game to start is its, and no older release will be accepted.
    Result<void> record_release(const Manifest& manifest, LocalState& state, bool unchanged)
    {
        if (!unchanged) {
            state.serial = manifest.serial;
            state.client_version = manifest.client.version;
            state.game_exe = manifest.game_exe;
            if (auto saved = save_state(state, m_game_dir); !saved) {
                return saved;
            }
        }
        m_app.set_game_exe(manifest.game_exe);
        m_app.with_settings([&](Settings& s) {
            if (s.max_serial < manifest.serial) {
                s.max_serial = manifest.serial;
                (void)store_settings(s, m_app.data_dir());
            }
        });
        return {};
    }

    /// The run's last record; `updating` is cleared before it is sent.
    void report_end(Result<void> outcome)
    {
        Progress last = progress_snapshot(m_progress, 0);
        if (outcome) {
            m_app.can_play = true;
            last.phase = phase::ready;
            last.installed = m_accepted->client.version;
            last.available = m_accepted->client.version;
            last.can_play = true;
        } else {
            const std::filesystem::path dir_now = game_dir_of(m_app.settings());
            const LocalState installed = load_state(dir_now);
            const UpdateError error = blame_clock(std::move(outcome.error()), installed);
            log_failed_run(dir_now, error);
            const bool offline = error.kind() == UpdateError::Kind::offline;
            // Stale release information, like no answer at all, blocks updating, never
            // playing what is installed: an older release than the installed one is
            // as stale as an expired one.
            const bool stale = error.kind() == UpdateError::Kind::expired ||
                               error.kind() == UpdateError::Kind::clock ||
                               error.kind() == UpdateError::Kind::rollback;
            const bool playable = (offline || stale) && installed.serial != 0;
            m_app.can_play = playable;
            if (playable) {
                m_app.set_game_exe(installed.game_exe);
            }
            last.phase = offline ? phase::offline : phase::error;
            last.installed = installed.client_version;
            last.can_play = playable;
            last.error = error;
        }
        m_app.updating = false;
        emit_progress(m_events, last);
    }

    /// Releases that look expired to a clock reading before this launcher was built, or
    /// well before the last run, say nothing about the mirrors: the clock is wrong, and
    /// that is what the player can mend.
    [[nodiscard]] UpdateError blame_clock(UpdateError error, const LocalState& installed) const
    {
        const auto last_run =
            static_cast<std::int64_t>(std::min<std::uint64_t>(installed.run_at, INT64_MAX));
        if (error.kind() == UpdateError::Kind::expired &&
            (m_clock_time < m_options.built_after - kClockSlack ||
             m_clock_time < last_run - kClockSlack)) {
            return UpdateError::clock(m_clock_time);
        }
        return error;
    }

    App& m_app;
    EventSink& m_events;
    const RunOptions& m_options;
    const bool m_verify;
    const std::stop_token m_stop;
    DownloadOptions m_transfers;
    ProgressState m_progress;
    const Settings m_settings;
    const std::filesystem::path m_game_dir;
    /// The one reading of the clock for the whole run.
    const std::int64_t m_clock_time;
    std::int64_t m_judged_at;
    /// The mirrors, the one that answered first; the release it gave, once in place.
    std::vector<std::string> m_serving;
    std::optional<Manifest> m_accepted;
};

} // namespace

void run_update(App& app, EventSink& events, const RunOptions& options, bool verify, std::stop_token stop)
{
    UpdateRun(app, events, options, verify, std::move(stop)).run();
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

