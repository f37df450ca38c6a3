#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

namespace orvane {

/// The download speed limit of the whole process: one token bucket shared by every
/// transfer that counts against it (game objects, patches, the launcher's own new
/// build). A transfer asks for each piece of body it has received before handing it
/// on and waits its turn; while it waits it reads nothing from its connection, so the
/// system's receive window closes and the mirror slows down to the limit.
///
/// Waiters are served in the order they asked, so six transfers share the limit evenly.
/// The bucket holds at most a quarter of a second of the rate, so a transfer that has
/// been idle cannot burst far beyond the limit when it starts again. The rate can be
/// changed at any time from any thread; waiters take the new rate at once, and turning
/// the limit off releases them all.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    /// Bytes per second; 0 means no limit.
    explicit RateLimiter(std::uint64_t bytes_per_second = 0) { set_rate(bytes_per_second); }
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    /// Sets the limit in bytes per second; 0 turns it off.
    void set_rate(std::uint64_t bytes_per_second);

    [[nodiscard]] std::uint64_t rate() const noexcept { return m_rate.load(std::memory_order_relaxed); }

    /// Takes `bytes` from the bucket, waiting until the limit allows them or `stop` is
    /// requested, and first while the transfers are paused. Answers how long it waited
    /// for the limit (a pause is told by `paused_total`). Without a limit or a pause it
    /// answers at once, at the cost of two atomic loads.
    Clock::duration take(std::size_t bytes, const std::stop_token& stop = {})
    {
        if (m_rate.load(std::memory_order_relaxed) == 0 &&
            !m_paused.load(std::memory_order_relaxed)) {
            return {};
        }
        return take_slow(bytes, stop);
    }

    /// The player's pause: every taker waits, reading nothing from its connection, until
    /// `resume` or its own stop. Nothing received is lost. Pausing twice is pausing.
    void pause();
    void resume();
    [[nodiscard]] bool paused() const noexcept { return m_paused.load(std::memory_order_relaxed); }
    /// How many pauses have begun: a transfer that fails across one is not held against
    /// its mirror (a mirror may well close a connection that stood still for minutes).
    [[nodiscard]] std::uint64_t pauses() const noexcept
    {
        return m_pauses.load(std::memory_order_relaxed);
    }
    /// All the time spent paused so far, a pause in progress included. A transfer's stall
    /// rules leave out what of it fell within the transfer: a pause is not a silent server.
    [[nodiscard]] Clock::duration paused_total();

private:
    Clock::duration take_slow(std::size_t bytes, const std::stop_token& stop);
    /// Adds what the rate has earned since the last refill, up to the burst.
    void refill(Clock::time_point now);

    std::atomic<std::uint64_t> m_rate{0};
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    // Bytes are counted on two running totals rather than as a balance, so that each
    // waiter knows its own place in the queue: it may go once `m_earned` has reached
    // the `m_taken` it left behind.
    double m_earned = 0;
    double m_taken = 0;
    Clock::time_point m_refilled{};
    /// The rate the totals were last advanced with; differs from `m_rate` only between
    /// `set_rate`'s store and its lock.
    std::uint64_t m_locked_rate = 0;
    /// Counts changes of the rate, so that waiters know to work out their time again.
    std::uint64_t m_generation = 0;
    std::atomic<bool> m_paused{false};
    std::atomic<std::uint64_t> m_pauses{0};
    /// Under the mutex: the pauses that have ended, and when the current one began.
    Clock::duration m_paused_before{};
    Clock::time_point m_paused_since{};
};

/// The limit of `--limit-rate` as curl reads it: a whole number of bytes per second,
/// optionally followed by one of `k`, `m` or `g` (either case) for units of 1024,
/// 1024² or 1024³ bytes. 0 is no limit. Nothing for anything else, or for a rate
/// beyond `kMaxRate`.
[[nodiscard]] std::optional<std::uint64_t> parse_rate(std::string_view text);

/// The largest limit taken anywhere (1 TiB/s); anything above is a mistake, not a limit.
inline constexpr std::uint64_t kMaxRate = std::uint64_t{1} << 40;

} // namespace orvane
