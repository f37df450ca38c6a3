#include "process_memory.hpp"

#include <cstring>
#include <fstream>
#include <string>

namespace orvane::bench {

namespace {

/// A "Vm…:" line of /proc/self/status, in KiB; -1 when it is missing.
long status_kib(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stol(line.substr(std::strlen(field)));
        }
    }
    return -1;
}

} // namespace

long resident_kib()
{
    return status_kib("VmRSS:");
}

long peak_resident_kib()
{
    return status_kib("VmHWM:");
}

bool restart_peak_resident()
{
    // 5 resets the peak resident set size (VmHWM) to the current one.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

} // namespace orvane::bench
