#pragma once

#include <filesystem>

namespace orvane {

/// Where a self-update parks the build it replaced: the executable's name with its
/// extension replaced by "exe.old" (launcher.exe gives launcher.exe.old; a name
/// without an extension gains ".exe.old").
[[nodiscard]] std::filesystem::path previous_build_path(const std::filesystem::path& exe);

/// Deletes the build a self-update left beside `exe`. Every failure is ignored: the
/// file may well not exist, and a leftover harms nothing.
void remove_previous_build(const std::filesystem::path& exe) noexcept;

/// The same for the running executable; does nothing when its path is unknown.
void remove_previous_build() noexcept;

} // namespace orvane
