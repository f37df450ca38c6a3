#pragma once

#include "app/app.hpp"
#include "app/event_sink.hpp"
#include "app/version.hpp"
#include "app/update_error.hpp"
#include "update/download.hpp"
#include "update/progress.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>

namespace orvane {

/// How a run may replace the launcher itself.
struct SelfUpdateHooks {
    /// The launcher executable to replace (the running one, or a copy in tests).
    std::filesystem::path exe;
    /// Starts the new build and ends this process; a test's version just records it.
    std::function<void()> restart;
};

/// What a run needs beyond `App`.
struct RunOptions {
    /// Replacing the launcher; without it (the headless runner) a newer build is only
    /// reported through `on_newer_launcher` and the run goes on with the game.
    std::optional<SelfUpdateHooks> self_update;
    std::function<void(std::string_view version)> on_newer_launcher;
    /// Told after the scan how many files the release lists and how many of them are
    /// to be fetched (the progress records count per phase and cannot say both).
    std::function<void(std::size_t listed, std::size_t to_fetch)> on_scanned;
    /// Told of each mirror that did not deliver a usable manifest, as it happens; the
    /// run's own error is the last mirror's.
    std::function<void(std::string_view mirror, const UpdateError& error)> on_mirror_failed;
    /// The game folder for the headless runner; the launcher takes it from the settings.
    std::optional<std::filesystem::path> game_dir;
    DownloadOptions download{};
    std::chrono::milliseconds tick{100};
    /// The free space of the game folder's file system; the system's figure unless set
    /// (tests give their own). Nothing means it cannot be told and the run goes on.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path& game_dir)> free_space;
    /// The clock, in seconds since 1970, read once when a run starts; the system's unless
    /// set (tests give their own).
    std::function<std::int64_t()> clock;
    /// A moment the launcher was certainly built after (tests give their own).
    std::int64_t built_after = launcher_built_after();
    /// After a run that ends ready, fetch the files of the mirror's next release, if it
    /// offers one, ahead of its day ("predownload" records follow the last "sync" one).
    bool predownload = false;
};

/// How far the clock may read before the launcher's build or the last run before it is
/// called wrong: clocks drift, and a build's time comes from another machine's clock.
inline constexpr std::int64_t kClockSlack = 24 * 60 * 60;

/// The smoothed transfer rate after one ticker sample of `bytes` in `seconds`: the first
/// non-zero sample is taken whole, later ones weigh 0.15 against 0.85 for the estimate.
[[nodiscard]] double next_rate(double rate, std::uint64_t bytes, double seconds);

/// The rate as the progress record carries it: truncated; negative or NaN gives 0.
[[nodiscard]] std::uint64_t rate_to_u64(double rate);

/// Appends "{seconds} v1.1.0 sync failed ({code}): {detail}" to `.ovlauncher/launcher.log`
/// in `game_dir`, first starting the file afresh when it has grown past 256 KiB. Every
/// failure is ignored: a log that cannot be written must not change a run's outcome.
void log_failed_run(const std::filesystem::path& game_dir, const UpdateError& error) noexcept;

/// One update run from start to end, on the calling thread. Sends progress records
/// through `events` ("sync"), the last one after `updating` is cleared. With
/// `options.predownload`, a run that ends ready goes on with the pre-download of the
/// next release (`predownloading` set meanwhile, the game playable), until it is done
/// or `stop` is requested.
void run_update(App& app, EventSink& events, const RunOptions& options, bool verify,
                std::stop_token stop = {});

/// Starts runs on their own thread, one at a time.
class UpdateRunner {
public:
    UpdateRunner(App& app, EventSink& events, RunOptions options = {})
        : m_app(app), m_events(events), m_options(std::move(options))
    {
    }
    UpdateRunner(const UpdateRunner&) = delete;
    UpdateRunner& operator=(const UpdateRunner&) = delete;
    /// A run still going is asked to stop (its transfers end, part files stay) and joined.
    ~UpdateRunner() = default;

    /// Starts a run and answers at once; busy "already updating" while one runs. A
    /// pre-download still going is stopped first (its part files stay).
    [[nodiscard]] Result<void> start_sync(bool verify);
    /// Pauses the running run's transfers (or a pre-download's): they stand still within
    /// a second and lose nothing (part files and checkpoints stay), and the stall rules
    /// and retries leave the pause out. Invalid "not updating" without either. Closing the launcher while
    /// paused loses nothing either; the next start runs as usual, from the part files.
    [[nodiscard]] Result<void> pause_sync();
    /// Lets the transfers go on from where each stood; nothing to do when not paused.
    [[nodiscard]] Result<void> resume_sync();

    /// Waits for the current run, if any, to end.
    void wait();

private:
    App& m_app;
    EventSink& m_events;
    RunOptions m_options;
    std::jthread m_thread;
};

} // namespace orvane
