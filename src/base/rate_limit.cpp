#include "base/rate_limit.hpp"

#include <cctype>
#include <charconv>

namespace orvane {
namespace {

/// The bucket holds a quarter of a second of the rate: enough that a transfer's
/// pieces (16 KiB from libcurl) pass without a wait at every limit offered, little
/// enough that the rate over any second stays close to the limit.
constexpr double kBurstSeconds = 0.25;

/// A taker less than this far ahead of the rate goes on without waiting; one further
/// ahead waits until the rate has caught up with it entirely. So at 50 MiB/s a
/// transfer sleeps once per 400 KiB or so rather than once per 16 KiB piece, which is
/// what the pacing costs in processor time, while the rate over any period stays
/// within this much of the limit.
constexpr double kSlackSeconds = 0.008;

} // namespace

void RateLimiter::set_rate(std::uint64_t bytes_per_second)
{
    if (bytes_per_second > kMaxRate) {
        bytes_per_second = 0;
    }
    std::lock_guard lock(m_mutex);
    const auto now = Clock::now();
    refill(now);
    if (m_locked_rate == 0) {
        // Turned on: the bucket starts empty, so that the first quarter second is
        // not a burst at full speed on top of the limit.
        m_earned = m_taken;
    }
    m_locked_rate = bytes_per_second;
    m_rate.store(bytes_per_second, std::memory_order_relaxed);
    ++m_generation;
    m_changed.notify_all();
}

void RateLimiter::refill(Clock::time_point now)
{
    if (m_locked_rate != 0 && now > m_refilled) {
        const double seconds = std::chrono::duration<double>(now - m_refilled).count();
        const auto rate = static_cast<double>(m_locked_rate);
        m_earned += seconds * rate;
        const double full = m_taken + rate * kBurstSeconds;
        if (m_earned > full) {
            m_earned = full;
        }
    }
    m_refilled = now;
}

void RateLimiter::pause()
{
    std::lock_guard lock(m_mutex);
    if (m_paused.load(std::memory_order_relaxed)) {
        return;
    }
    m_paused_since = Clock::now();
    m_pauses.fetch_add(1, std::memory_order_relaxed);
    m_paused.store(true, std::memory_order_relaxed);
}

void RateLimiter::resume()
{
    std::lock_guard lock(m_mutex);
    if (!m_paused.load(std::memory_order_relaxed)) {
        return;
    }
    const auto now = Clock::now();
    m_paused_before += now - m_paused_since;
    m_paused.store(false, std::memory_order_relaxed);
    // The bucket does not fill up while everything stands still.
    m_refilled = now;
    m_changed.notify_all();
}

RateLimiter::Clock::duration RateLimiter::paused_total()
{
    if (m_pauses.load(std::memory_order_relaxed) == 0) {
        return {};
    }
    std::lock_guard lock(m_mutex);
    return m_paused_before +
           (m_paused.load(std::memory_order_relaxed) ? Clock::now() - m_paused_since : Clock::duration{});
}

RateLimiter::Clock::duration RateLimiter::take_slow(std::size_t bytes, const std::stop_token& stop)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, stop, [this] { return !m_paused.load(std::memory_order_relaxed); });
    if (m_locked_rate == 0 || stop.stop_requested()) {
        return {};
    }
    const auto start = Clock::now();
    refill(start);
    m_taken += static_cast<double>(bytes);
    const double mark = m_taken;
    auto now = start;
    if (mark - m_earned <= static_cast<double>(m_locked_rate) * kSlackSeconds) {
        return {};
    }
    while (m_locked_rate != 0 && m_earned < mark && !stop.stop_requested()) {
        const std::uint64_t generation = m_generation;
        const double seconds = (mark - m_earned) / static_cast<double>(m_locked_rate);
        const auto until =
            now + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds));
        m_changed.wait_until(lock, stop, until, [&] { return m_generation != generation; });
        now = Clock::now();
        refill(now);
    }
    return now - start;
}

std::optional<std::uint64_t> parse_rate(std::string_view text)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (parsed.ec != std::errc{} || parsed.ptr == text.data()) {
        return std::nullopt;
    }
    std::uint64_t unit = 1;
    if (parsed.ptr != end) {
        if (end - parsed.ptr != 1) {
            return std::nullopt;
        }
        switch (std::tolower(static_cast<unsigned char>(*parsed.ptr))) {
        case 'k':
            unit = std::uint64_t{1} << 10;
            break;
        case 'm':
            unit = std::uint64_t{1} << 20;
            break;
        case 'g':
            unit = std::uint64_t{1} << 30;
            break;
        default:
            return std::nullopt;
        }
    }
    if (value > kMaxRate / unit) {
        return std::nullopt;
    }
    return value * unit;
}

} // namespace orvane
