/*
 * Draws a phase's progress on one terminal line from a background thread, which reads the shared
 * counters while workers advance them. The bar keeps only a reference to the counters, so they
 * have to outlive it. Destroying the bar ends the thread and leaves the final state on screen.
 */
#include "progress.hpp"

#include "../terminal_line.hpp"
#include "platform/terminal.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>

namespace orvane::publish {

ProgressBar::ProgressBar(std::string label, std::string unit, std::uint64_t total_items,
                         std::uint64_t total_bytes, const PhaseCounters& counters)
    : m_label(std::move(label)), m_unit(std::move(unit)), m_total_items(total_items),
      m_total_bytes(total_bytes), m_counters(counters)
{
    // Without a terminal no thread starts, and the destructor recognises this by the ticker not
    // being joinable.
    if (!platform::stderr_is_terminal()) {
        return;
    }
    m_ticker = std::jthread([this](std::stop_token stop) {
        std::mutex lock;
        std::condition_variable_any wake;
        std::unique_lock guard(lock);
        while (!stop.stop_requested()) {
            draw();
            // The predicate is always false, so only the 100 ms or a stop request ends the wait.
            // The mutex guards no data; the wait merely requires one.
            wake.wait_for(guard, stop, std::chrono::milliseconds(100), [] { return false; });
        }
    });
}

ProgressBar::~ProgressBar()
{
    if (!m_ticker.joinable()) {
        return;
    }
    // Joining first keeps two draws from overlapping, and the draw after it shows the counters'
    // last values.
    m_ticker.request_stop();
    m_ticker.join();
    draw();
    std::fputs("\n", stderr);
}

void ProgressBar::draw() const
{
    constexpr int kWidth = 30;
    const std::uint64_t items = m_counters.done_items.load();
    const std::uint64_t bytes = m_counters.done_bytes.load();
    // Bytes decide when there are any: 50 of 200 gives 0.25. Otherwise items do, and an empty
    // phase counts as complete, which avoids dividing by zero.
    const double fraction =
        m_total_bytes > 0   ? static_cast<double>(bytes) / static_cast<double>(m_total_bytes)
        : m_total_items > 0 ? static_cast<double>(items) / static_cast<double>(m_total_items)
                            : 1.0;
    std::string tail = fmt::format("{:3.0f}%  {}/{} {}", std::min(1.0, fraction) * 100.0, items,
                                   m_total_items, m_unit);
    // A phase that moves no bytes shows its count alone.
    if (m_total_bytes > 0) {
        tail += fmt::format("  {} / {}", human_bytes(bytes), human_bytes(m_total_bytes));
    }
    const std::string head = fmt::format("{:<16}", m_label);
    // Returns to the line's start and, after the text, erases what a longer earlier line left
    // behind.
    fmt::print(stderr, "\r{}\x1b[K",
               tools::bar_line(head, fraction, tail, platform::stderr_columns(), kWidth));
    std::fflush(stderr);
}

std::string human_bytes(std::uint64_t bytes)
{
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Stops at the last unit, so 1024 TiB stays "1024.0 TiB". 1536 is divided once and gives "1.5
    // KiB".
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", value, kUnits[unit]);
}

} // namespace orvane::publish
