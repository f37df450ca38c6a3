/*
 * Estimates the bytes a download needs from the manifest entries and the files already on disk,
 * reads the volume's free bytes, and turns a shortfall into an error; the last check takes both
 * figures as plain numbers.
 */
#include "update/disk_space.hpp"

#include "platform/fs.hpp"
#include "update/manifest_rules.hpp"
#include "update/placement.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace orvane {

std::uint64_t space_needed(const std::filesystem::path& game_dir,
                           const std::vector<FileEntry>& fetch, std::size_t in_flight)
{
    std::uint64_t written = 0;
    std::uint64_t replaced = 0;
    // Per entry: what it holds at its peak, before the old file gives way.
    std::vector<std::uint64_t> peaks;
    peaks.reserve(fetch.size());
    for (const FileEntry& entry : fetch) {
        // Stays 0 when the path is refused or no regular file is there, so such an entry counts as
        // replacing nothing.
        std::uint64_t old_size = 0;
        if (auto destination = safe_join(game_dir, entry.path)) {
            if (auto info = platform::file_info(*destination); info && info->regular) {
                old_size = info->size;
            }
        }
        written += entry.size;
        replaced += old_size;
        peaks.push_back(transfer_length(entry) + entry.size + old_size);
    }
    // Capped because partial_sort's middle iterator must not pass the end.
    const std::size_t count = std::min(in_flight, peaks.size());
    std::partial_sort(peaks.begin(), peaks.begin() + static_cast<std::ptrdiff_t>(count),
                      peaks.end(), std::greater<>());
    std::uint64_t room = 0;
    for (std::size_t i = 0; i < count; ++i) {
        room += peaks[i];
    }
    // Comparing first keeps the unsigned subtraction from wrapping: one 100-byte file replacing
    // 300 bytes, with a 40-byte transfer, gives 0 + 440.
    return (written > replaced ? written - replaced : 0) + room;
}

std::optional<std::uint64_t> free_space_for(const std::filesystem::path& game_dir)
{
    for (std::filesystem::path at = game_dir;; at = at.parent_path()) {
        if (auto free = platform::free_space(at)) {
            return *free;
        }
        // A root is its own parent, so climbing further would never end.
        if (!at.has_relative_path()) {
            return std::nullopt;
        }
    }
}

Result<void> check_free_space(std::uint64_t needed, std::optional<std::uint64_t> free)
{
    // Unknown free space passes, as does an exact fit.
    if (free && *free < needed) {
        return tl::unexpected(
            UpdateError::disk_full(fmt::format("{} bytes needed, {} bytes free", needed, *free)));
    }
    return {};
}

} // namespace orvane
