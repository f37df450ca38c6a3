#include "process_memory.hpp"

#include <windows.h>

#include <psapi.h>

namespace orvane::bench {

namespace {

PROCESS_MEMORY_COUNTERS_EX counters()
{
    PROCESS_MEMORY_COUNTERS_EX result{};
    result.cb = sizeof result;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(),
                                reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&result),
                                sizeof result)) {
        return PROCESS_MEMORY_COUNTERS_EX{};
    }
    return result;
}

} // namespace

// The process's private bytes (its commit charge), not its working set: the working set
// also counts the pages of files it maps, which belong to the system's file cache and
// would make a mapped read look like memory the process holds.
long resident_kib()
{
    return static_cast<long>(counters().PrivateUsage / 1024);
}

long peak_resident_kib()
{
    // The peak commit charge is the peak of the private bytes.
    return static_cast<long>(counters().PeakPagefileUsage / 1024);
}

bool restart_peak_resident()
{
    // Windows offers no way to reset the peak.
    return false;
}

} // namespace orvane::bench
