#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace orvane::publish {

/// Live counters of one phase of work, read by the progress bar.
struct PhaseCounters {
    std::atomic<std::uint64_t> done_items{0};
    std::atomic<std::uint64_t> done_bytes{0};
};

/// A one-line progress bar on standard error, redrawn about ten times a second while it
/// lives, and only when standard error is a terminal: logs and pipes get the summary
/// alone.
class ProgressBar {
public:
    ProgressBar(std::string label, std::string unit, std::uint64_t total_items,
                std::uint64_t total_bytes, const PhaseCounters& counters);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

private:
    void draw() const;

    std::string m_label;
    std::string m_unit;
    std::uint64_t m_total_items;
    std::uint64_t m_total_bytes;
    const PhaseCounters& m_counters;
    std::jthread m_ticker;
};

/// 1234567 bytes as "1.2 MiB".
[[nodiscard]] std::string human_bytes(std::uint64_t bytes);

} // namespace orvane::publish
