// What an update run tells as it goes: its records to the page, the smoothed rate, and
// the lines it leaves in the game folder's launcher.log.
#include "update/run_internal.hpp"

#include "app/version.hpp"
#include "base/rate_limit.hpp"
#include "platform/fs.hpp"
#include "update/install_state.hpp"

#include <cmath>
#include <condition_variable>
#include <fmt/format.h>
#include <limits>
#include <mutex>

namespace orvane {
namespace run_detail {

void emit_progress(EventSink& events, const Progress& progress)
{
    try {
        events.emit("sync", progress.to_json());
    } catch (...) {
        // A record that cannot be delivered changes nothing about the run.
    }
}

// The rate comes from how far `done_bytes` moved between two wakes, divided by the measured time
// rather than by `tick`, so a late wake does not inflate it.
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
            // The predicate is constantly false, so the wait ends when `tick` has passed or at
            // once on a stop request; the mutex guards no shared data.
            if (wake.wait_for(lock, stop, tick, [] { return false; }), stop.stop_requested()) {
                return;
            }
        }
        const std::uint64_t bytes = state.done_bytes.load();
        const auto now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - last_time).count();
        const bool paused = limiter != nullptr && limiter->paused();
        // A counter that was set back, as `scan_files` does, counts as no bytes; the unsigned
        // subtraction would otherwise wrap to a huge sample.
        rate = paused ? 0 : next_rate(rate, bytes >= last_bytes ? bytes - last_bytes : 0, seconds);
        // Moved on during a pause too, so the first sample after it does not span the whole pause.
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

} // namespace run_detail

double next_rate(double rate, std::uint64_t bytes, double seconds)
{
    // Written as a negation so that a NaN interval is turned away along with zero and negative
    // ones.
    if (!(seconds > 0)) {
        return rate;
    }
    const double sample = static_cast<double>(bytes) / seconds;
    // With a rate of 1000 and a sample of 2000 this gives 300 + 850 = 1150.
    return rate == 0 ? sample : 0.15 * sample + 0.85 * rate;
}

std::uint64_t rate_to_u64(double rate)
{
    if (std::isnan(rate) || rate <= 0) {
        return 0;
    }
    // The limit rounds up to 2^64 as a double, so `>=` is needed: casting that value would be
    // undefined.
    if (rate >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(rate);
}

void log_failed_run(const std::filesystem::path& game_dir, const UpdateError& error) noexcept
{
    // The message is formatted before `log_line` enters its own try block, and an exception
    // leaving a noexcept function would end the process.
    try {
        run_detail::log_line(game_dir, fmt::format("sync failed ({}): {}", error.code(), error.detail()));
    } catch (...) {
    }
}

} // namespace orvane
