#pragma once

#include "app/update_error.hpp"
#include "update/install_state.hpp"
#include "update/leftovers.hpp"
#include "update/manifest.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

/// Turning downloaded objects into game files: naming in the staging folder,
/// decompression and verification, and moving verified content into place.
namespace orvane {

/// The length of an entry's object on the mirrors: the compressed length when it is
/// stored gzip-compressed, else the file's size.
[[nodiscard]] inline std::uint64_t transfer_length(const FileEntry& entry)
{
    return entry.gz ? *entry.gz : entry.size;
}

/// "{base}/objects/{first two hex digits}/{hash}[.gz]".
[[nodiscard]] std::string object_url(std::string_view base, const FileEntry& entry);

/// The staging name of an entry's partly received object: "{hash}[.gz].part".
[[nodiscard]] std::string part_file_name(const FileEntry& entry);

/// The path with its last extension replaced, e.g. "h.gz.part" → "h.gz.ok".
[[nodiscard]] std::filesystem::path with_last_extension(const std::filesystem::path& path,
                                                        std::string_view extension);

/// How long placement waits for a leftover file that another placement is removing at
/// the same moment (Windows removes a file only when its last handle closes). Waiting
/// for a destination that another program holds is the platform's own
/// (`platform::retry_while_held`).
struct RenameRetry {
    int retries = 24;
    std::chrono::milliseconds pause{200};
};

/// What placement knows of the release beyond the one entry it places.
struct PlacementContext {
    /// The game folder every destination lies in.
    std::filesystem::path game_dir;
    /// Files of earlier releases that may be removed when they stand in a new file's
    /// way; without them anything in the way stops placement.
    const Leftovers* leftovers = nullptr;
    /// The release's game executable (a manifest path), made runnable when placed.
    std::string game_exe;
};

/// Reads a complete part file (through gzip when the entry is compressed) into the
/// ok file beside it, never writing more than the entry's size, deletes the part file,
/// and returns the ok path only when size and SHA-256 match the entry. The ok file's
/// data is on its way to the device but not yet known to be there: whoever records it
/// as installed flushes it first (`platform::flush_files`).
[[nodiscard]] Result<std::filesystem::path> finish_object(const std::filesystem::path& part,
                                                          const FileEntry& entry);

/// `finish_object` for a part file whose SHA-256 was taken while it was written
/// (`content_sha256`): decides the same way without reading a plain object back. A
/// compressed object is read through gzip as `finish_object` does.
[[nodiscard]] Result<std::filesystem::path> finish_received(const std::filesystem::path& part,
                                                            const FileEntry& entry,
                                                            std::string_view content_sha256);

/// Moves `source` (in the staging folder) over `destination`, creating its folder.
/// A destination that another program holds is waited for by the platform; if it stays
/// held the run reports `game_running`. Any other refusal is reported at once
/// (`denied` naming the destination's folder, `disk_full` or `io`). The source is
/// deleted on failure.
///
/// A path can change kind between releases. A folder where the file goes, or a file
/// where one of its folders goes, is removed when `context` says an earlier release
/// installed everything in it; anything else in the way is an `io` error naming it,
/// and nothing of it is deleted. The release's game executable is made runnable.
[[nodiscard]] Result<Known> install_file(const std::filesystem::path& source,
                                         const std::filesystem::path& destination,
                                         const FileEntry& entry, const RenameRetry& retry = {},
                                         const PlacementContext* context = nullptr);

/// Installs the verified ok file at one destination of its group: a copy for every
/// destination but the last, the ok file itself for the last. No destination ever
/// sees a partly written file.
[[nodiscard]] Result<Known> place_file(const std::filesystem::path& ok,
                                       const std::filesystem::path& destination,
                                       const FileEntry& entry, std::size_t position, bool last,
                                       const RenameRetry& retry = {},
                                       const PlacementContext* context = nullptr);

} // namespace orvane
