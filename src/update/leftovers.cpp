#include "update/leftovers.hpp"

#include "platform/fs.hpp"
#include "update/manifest_rules.hpp"

#include <fmt/format.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;

tl::unexpected<UpdateError> in_the_way(std::string_view blocker, std::string_view path)
{
    return tl::unexpected(UpdateError::io(SysError::made(
        fmt::format("{} stands where {} goes and was not installed by the launcher; move it away",
                    blocker, path))));
}

/// The key of a manifest path under both rules that make two paths one file: the
/// manifest's own (ASCII letters without case) and the file system's (on Windows every
/// letter without case, as NTFS compares names).
std::string name_key(std::string_view path)
{
    return platform::file_name_key(ascii_lower(path));
}

} // namespace

Leftovers::Leftovers(const std::vector<std::string>& unlisted,
                     const std::vector<FileEntry>& release)
    : m_release(&release)
{
    // The disk may spell a recorded name in another case than the record (a release
    // that turned "Data" into "data/"): on Windows the two are one file.
    m_unlisted.reserve(unlisted.size());
    for (const std::string& path : unlisted) {
        m_unlisted.insert(platform::file_name_key(path));
    }
}

bool Leftovers::contains(std::string_view path) const
{
    if (m_unlisted.find(platform::file_name_key(path)) == m_unlisted.end()) {
        return false;
    }
    std::call_once(m_lowered_once, [this] {
        m_lowered.reserve(m_release->size());
        for (const FileEntry& entry : *m_release) {
            m_lowered.insert(name_key(entry.path));
        }
    });
    return !m_lowered.contains(name_key(path));
}

Result<void> clear_parents(const fs::path& game_dir, std::string_view path,
                           const Leftovers& leftovers)
{
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
        const std::string_view folder = path.substr(0, slash);
        const auto location = safe_join(game_dir, folder);
        if (!location) {
            return tl::unexpected(UpdateError::manifest(std::string(path)));
        }
        const auto kind = platform::entry_kind(*location);
        if (!kind) {
            return tl::unexpected(
                UpdateError::io(SysError{kind.error().number, std::string(folder)}));
        }
        if (*kind == platform::EntryKind::missing) {
            return {}; // nothing further down can be in the way
        }
        // A link to a folder (a junction to another drive among them) leads on as the
        // folder would; folders are created through it.
        if (*kind == platform::EntryKind::folder) {
            continue;
        }
        if (*kind == platform::EntryKind::link) {
            if (auto target = platform::file_info(*location); target && target->directory) {
                continue;
            }
        }
        if (*kind != platform::EntryKind::file || !leftovers.contains(folder)) {
            return in_the_way(folder, path);
        }
        auto removed = platform::remove_file(*location);
        if (removed || platform::is_missing(removed.error().number)) {
            return {};
        }
        // Another placement making room for a file of the same folder may have been
        // first, and may already have made the folder: removing a file then fails on
        // that folder (EISDIR on Linux, access denied on Windows). The way on is open.
        if (auto now = platform::entry_kind(*location);
            now && *now == platform::EntryKind::folder) {
            continue;
        }
        return tl::unexpected(
            UpdateError::io(SysError{removed.error().number, std::string(folder)}));
    }
    return {};
}

Result<bool> clear_folder(const fs::path& destination, std::string_view path,
                          const Leftovers& leftovers)
{
    if (auto kind = platform::entry_kind(destination);
        !kind || *kind != platform::EntryKind::folder) {
        return false;
    }
    // Everything inside is checked before anything is deleted, so a folder holding one
    // file of the player's own loses nothing at all.
    std::vector<fs::path> files;
    std::vector<fs::path> folders{destination};
    std::vector<std::pair<fs::path, std::string>> pending{{destination, std::string(path)}};
    while (!pending.empty()) {
        auto [folder, prefix] = std::move(pending.back());
        pending.pop_back();
        auto entries = platform::list_folder(folder);
        if (!entries) {
            return tl::unexpected(UpdateError::io(SysError{entries.error().number, prefix}));
        }
        for (const platform::FolderEntry& entry : *entries) {
            const std::string inner = prefix + "/" + platform::utf8_of(entry.name);
            const fs::path location = folder / entry.name;
            if (entry.kind == platform::EntryKind::folder) {
                folders.push_back(location);
                pending.emplace_back(location, inner);
            } else if (entry.kind == platform::EntryKind::file && leftovers.contains(inner)) {
                files.push_back(location);
            } else {
                return in_the_way(inner, path);
            }
        }
    }
    for (const fs::path& file : files) {
        if (auto removed = platform::remove_file(file); !removed) {
            return tl::unexpected(
                UpdateError::io(SysError{removed.error().number, platform::utf8_of(file)}));
        }
    }
    // Deepest first. A folder that is no longer empty got a file meanwhile, which stays.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        if (auto removed = platform::remove_folder(*folder); !removed) {
            return tl::unexpected(
                UpdateError::io(SysError{removed.error().number, platform::utf8_of(*folder)}));
        }
    }
    return true;
}

} // namespace orvane
