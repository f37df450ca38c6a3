#pragma once

#include "app/update_error.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"
#include "update/progress.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvane {

namespace detail {
/// Called just before the new build takes the launcher's name. Tests use it to make
/// that last step fail; it is empty otherwise.
inline void (*self_update_before_swap_in)(const std::filesystem::path& ok) = nullptr;
} // namespace detail

/// Whether the manifest's launcher build is newer than this one by the version rule.
[[nodiscard]] bool offers_newer_launcher(const Manifest& manifest);

/// Whether to replace the launcher at `exe`: a newer build is offered and the file at
/// `exe` is not already that build. A file that cannot be hashed counts as different.
[[nodiscard]] bool needs_self_update(const Manifest& manifest, const std::filesystem::path& exe);

/// The launcher's object as the download engine sees it ("launcher" names it in errors).
[[nodiscard]] FileEntry launcher_entry(const LauncherInfo& info);

/// Downloads and verifies the launcher build, swaps it in place of `exe` (the old build
/// is kept under the "exe.old" name, and a launcher stays at `exe` throughout, also when
/// the new one cannot be put in place), and calls `restart`. Success means `restart` was called;
/// the launcher's own restart never comes back.
[[nodiscard]] Result<void> apply_self_update(const LauncherInfo& info, const std::vector<std::string>& mirrors,
                                             const http::Client& client, ProgressState& progress,
                                             const std::filesystem::path& exe,
                                             const std::function<void()>& restart,
                                             const DownloadOptions& options = {},
                                             std::stop_token stop = {});

} // namespace orvane
