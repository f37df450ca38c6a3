#pragma once

#include "app/update_error.hpp"
#include "update/manifest.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvane {

/// Files the launcher installed for an earlier release that the release being installed
/// no longer lists. They stay where they are (a player may still want them), except
/// where one of them stands in the way of a file of the new release: a path that was a
/// folder and is now a file, or the other way round. Only these files may be removed
/// to make room; anything else in the way stops the run.
class Leftovers {
public:
    Leftovers() = default;
    /// `unlisted`: paths of the install state loaded at the start of the run that no
    /// entry of `release` spells exactly the same way. `release` must outlive this.
    Leftovers(const std::vector<std::string>& unlisted, const std::vector<FileEntry>& release);

    /// Whether `path` (a manifest-style path) is such a file. A path the release lists
    /// in any letter case is never one: manifest paths compare without ASCII case. On
    /// Windows, paths that differ only in case name one file, as NTFS compares names,
    /// so a recorded "Data" answers for "data".
    [[nodiscard]] bool contains(std::string_view path) const;

private:
    /// The unlisted paths by `platform::file_name_key`.
    std::unordered_set<std::string> m_unlisted;
    const std::vector<FileEntry>* m_release = nullptr;
    // The release's paths in lower case, built on the first question only: the common
    // run never finds anything in its way.
    mutable std::once_flag m_lowered_once;
    mutable std::unordered_set<std::string> m_lowered;
};

/// Makes the folders above `path` (a manifest path) inside `game_dir` passable: a file
/// standing where one of them must go is removed when it is a leftover; anything else
/// there is an `io` error naming it, and nothing is deleted. Succeeds without touching
/// anything when no file is in the way.
[[nodiscard]] Result<void> clear_parents(const std::filesystem::path& game_dir,
                                         std::string_view path, const Leftovers& leftovers);

/// Removes a folder standing at `destination` (where the file of manifest path `path`
/// goes) when everything inside it is a leftover; otherwise an `io` error naming the
/// first thing that is not, and nothing is deleted. False when no folder is there.
[[nodiscard]] Result<bool> clear_folder(const std::filesystem::path& destination,
                                        std::string_view path, const Leftovers& leftovers);

} // namespace orvane
