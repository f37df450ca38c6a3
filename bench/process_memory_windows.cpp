#include "process_memory.hpp"

#include <windows.h>

#include <psapi.h>

namespace orvane::bench {

namespace {

PROCESS_MEMORY_COUNTERS counters()
{
    PROCESS_MEMORY_COUNTERS result{};
    result.cb = sizeof result;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &result, sizeof result)) {
        return PROCESS_MEMORY_COUNTERS{};
    }
    return result;
}

} // namespace

long resident_kib()
{
    return static_cast<long>(counters().WorkingSetSize / 1024);
}

long peak_resident_kib()
{
    return static_cast<long>(counters().PeakWorkingSetSize / 1024);
}

bool restart_peak_resident()
{
    // Windows offers no way to reset PeakWorkingSetSize.
    return false;
}

} // namespace orvane::bench
