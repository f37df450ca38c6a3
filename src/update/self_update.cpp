/*
 * Decides whether the launcher at a given path should be replaced and carries out the replacement.
 * The check compares versions first and hashes the executable only when a newer build is offered.
 * The replacement fetches the build through the same download engine as any manifest entry, swaps
 * it in and restarts. Each failing step returns early, so `restart` runs only after a completed
 * swap.
 */
#include "update/self_update.hpp"

#include "app/version.hpp"
#include "platform/executable_swap.hpp"
#include "platform/fs.hpp"
#include "update/previous_build.hpp"
#include "update/scan.hpp"

namespace orvane {

bool offers_newer_launcher(const Manifest& manifest)
{
    // The comparison is strict: an offered version equal to the running one is no update.
    return manifest.launcher && parse_version(manifest.launcher->version) > parse_version(launcher_version());
}

bool needs_self_update(const Manifest& manifest, const std::filesystem::path& exe)
{
    if (!offers_newer_launcher(manifest)) {
        return false;
    }
    // The file may already be the offered build while this older process still runs. The check
    // above guarantees that `manifest.launcher` is set.
    auto hash = hash_file(exe);
    return !hash || *hash != manifest.launcher->sha256;
}

FileEntry launcher_entry(const LauncherInfo& info)
{
    return FileEntry{"launcher", info.sha256, info.size, info.gz};
}

Result<void> apply_self_update(const LauncherInfo& info, const std::vector<std::string>& mirrors,
                               const http::Client& client, ProgressState& progress,
                               const std::filesystem::path& exe, const std::function<void()>& restart,
                               const DownloadOptions& options, std::stop_token stop)
{
    set_phase(progress, phase::self_update);
    // A bare name such as `launcher.exe` has no parent path, which would put the staging folder in
    // the current directory.
    if (!exe.has_parent_path() || exe.parent_path().empty()) {
        return tl::unexpected(UpdateError::invalid("exe dir"));
    }
    // Failed runs leave this folder behind, so a later call can resume its part file.
    const std::filesystem::path staging = exe.parent_path() / ".ovlauncher-self";
    if (auto created = platform::create_dirs(staging); !created) {
        return io_failure(created.error());
    }
    auto ok = download_object(client, mirrors, staging, launcher_entry(info), progress, options, stop);
    if (!ok) {
        return tl::unexpected(std::move(ok.error()));
    }
    // The verified build must be runnable before it takes the launcher's name.
    if (auto runnable = platform::make_executable(*ok); !runnable) {
        return io_failure(runnable.error());
    }

    // The new build reaches the device before it takes the launcher's name: a crash
    // right after the swap must not leave a launcher of unwritten blocks.
    if (auto flushed = platform::flush_files({*ok}); !flushed) {
        return io_failure(flushed.error());
    }

    if (detail::self_update_before_swap_in != nullptr) {
        detail::self_update_before_swap_in(*ok);
    }
    if (auto swapped = platform::swap_in_new_build(exe, *ok, previous_build_path(exe)); !swapped) {
        return io_failure(swapped.error());
    }
    (void)platform::remove_tree(staging);
    // Staging is removed first because code after a real restart would not run.
    restart();
    return {};
}

} // namespace orvane
