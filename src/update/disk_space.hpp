#pragma once

#include "app/update_error.hpp"
#include "update/manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace orvane {

/// The free bytes a download phase needs on the game folder's file system: what it
/// adds (the sizes of the files to write minus the sizes of the files they replace,
/// never below 0) plus room for the `in_flight` largest objects held side by side
/// while they are placed (part file, ok file and the file each replaces).
[[nodiscard]] std::uint64_t space_needed(const std::filesystem::path& game_dir,
                                         const std::vector<FileEntry>& fetch,
                                         std::size_t in_flight);

/// The free space of the file system that holds `game_dir`, asked of its nearest
/// existing folder (a fresh game folder may not exist yet); nothing when it cannot be
/// read.
[[nodiscard]] std::optional<std::uint64_t> free_space_for(const std::filesystem::path& game_dir);

/// `disk_full`, naming both figures, when `free` is known and below `needed`.
[[nodiscard]] Result<void> check_free_space(std::uint64_t needed,
                                            std::optional<std::uint64_t> free);

} // namespace orvane
