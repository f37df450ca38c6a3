#pragma once

/// The memory of this process, for the benchmarks' memory figures: the resident set on
/// Linux, the private bytes (commit charge) on Windows, which unlike the working set leave
/// out the pages of mapped files (under Wine, what Wine reports for them).
namespace orvane::bench {

/// Resident memory now, in KiB.
[[nodiscard]] long resident_kib();

/// The most resident memory since the process started, or since the last
/// `restart_peak_resident` that succeeded, in KiB.
[[nodiscard]] long peak_resident_kib();

/// Starts the peak over from the current resident memory. False where the system keeps
/// its peak for the whole life of the process (Windows): the peak read afterwards then
/// covers everything before the call as well.
[[nodiscard]] bool restart_peak_resident();

} // namespace orvane::bench
