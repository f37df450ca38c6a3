#include "scan_reference.hpp"

#include <windows.h>

namespace orvane::bench {

std::uint64_t metadata_loop(const std::filesystem::path& dir,
                            const std::vector<std::string>& relative)
{
    // The cheapest documented call that reads a file's size and times by its path; it
    // is what a plain stat costs on Windows (the C runtime's _wstat does more).
    WIN32_FILE_ATTRIBUTE_DATA data{};
    std::uint64_t sum = 0;
    for (const auto& path : relative) {
        if (::GetFileAttributesExW((dir / path).c_str(), GetFileExInfoStandard, &data)) {
            sum += (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        }
    }
    return sum;
}

std::function<void()> sha256sum_run(const std::filesystem::path&, const std::vector<std::string>&)
{
    return {};
}

} // namespace orvane::bench
