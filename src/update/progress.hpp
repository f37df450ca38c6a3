#pragma once

#include "app/update_error.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

/// Phase names as the page receives them.
namespace phase {
inline constexpr std::string_view checking = "checking";
inline constexpr std::string_view self_update = "self_update";
inline constexpr std::string_view scanning = "scanning";
inline constexpr std::string_view verifying = "verifying";
inline constexpr std::string_view downloading = "downloading";
// Final phases: they appear only in the last record of a run.
inline constexpr std::string_view ready = "ready";
inline constexpr std::string_view offline = "offline";
inline constexpr std::string_view error = "error";
} // namespace phase

struct Progress;

/// The live progress of one update run, shared by the run, its workers and the ticker.
/// Workers only touch the atomic counters; the phase and the current file have a short
/// lock each.
class ProgressState {
public:
    std::atomic<std::uint64_t> done_bytes{0};
    std::atomic<std::uint64_t> total_bytes{0};
    std::atomic<std::uint64_t> done_files{0};
    std::atomic<std::uint64_t> total_files{0};

    /// The manifest path of the file the download phase started most recently.
    void set_file(std::string_view path)
    {
        std::lock_guard lock(m_file_mutex);
        m_file.assign(path);
    }

private:
    friend void set_phase(ProgressState& state, std::string_view name);
    friend Progress progress_snapshot(const ProgressState& state, std::uint64_t rate);

    mutable std::mutex m_phase_mutex;
    std::string_view m_phase; // always one of the constants in `phase`
    mutable std::mutex m_file_mutex;
    std::string m_file;
};

/// One record of the "sync" event.
struct Progress {
    std::string_view phase;
    std::uint64_t done_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t done_files = 0;
    std::uint64_t total_files = 0;
    std::uint64_t bytes_per_sec = 0;
    std::string file;
    std::optional<std::string> installed;
    std::optional<std::string> available;
    bool can_play = false;
    std::optional<UpdateError> error;
    /// The player has paused the transfers (the rate is then 0).
    bool paused = false;

    /// Compact JSON, every member present and in this order.
    [[nodiscard]] std::string to_json() const;
};

/// States of a pre-download as the page receives them.
namespace predownload_state {
inline constexpr std::string_view downloading = "downloading";
/// Everything the next release needs is at hand.
inline constexpr std::string_view ready = "ready";
/// Stopped by an error (the record says which); the next start tries again.
inline constexpr std::string_view error = "error";
} // namespace predownload_state

/// One record of the "predownload" event: the files of the mirror's next release,
/// fetched while the installed one stays playable.
struct PredownloadRecord {
    std::string_view state;
    /// The next release's game version and serial.
    std::string version;
    std::uint64_t serial = 0;
    /// When the publisher means to make it current (seconds since 1970; the record
    /// writes ISO 8601 in UTC), if said.
    std::optional<std::uint64_t> available_at;
    std::uint64_t done_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t done_files = 0;
    std::uint64_t total_files = 0;
    std::uint64_t bytes_per_sec = 0;
    bool paused = false;
    std::optional<UpdateError> error;

    /// Compact JSON, every member present and in this order.
    [[nodiscard]] std::string to_json() const;
};

/// Stores the current phase; `name` must be one of the constants in `phase`.
void set_phase(ProgressState& state, std::string_view name);

/// The state as a record with the given rate, no versions, not playable, no error.
[[nodiscard]] Progress progress_snapshot(const ProgressState& state, std::uint64_t rate);

} // namespace orvane
