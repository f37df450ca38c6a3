// Reading and checking a release's input: the game folder's files, and everything in
// them that the launcher would refuse or that changes what players have installed.
#pragma once

#include "release.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::publish {

struct WalkedFile {
    std::string path; // manifest path
    std::filesystem::path location;
    std::uint64_t size = 0;
};

struct Walk {
    std::vector<WalkedFile> files;
    std::vector<std::string> problems;
};

/// Every regular file below `root`, with manifest paths built from the names exactly as
/// the file system gives them. Symbolic links are not followed: the launcher installs
/// plain files, and a link could pull in anything on the publisher's machine.
[[nodiscard]] Walk walk_game_dir(const std::filesystem::path& root);

/// A name as it can be shown on a terminal: control characters, and every non-ASCII
/// byte of a name that is not UTF-8, as \xNN.
[[nodiscard]] std::string shown(std::string_view name);

/// Everything in the walked folder and the options that the launcher would refuse, each
/// in words; empty when the release can be made.
[[nodiscard]] std::vector<std::string> release_problems(const Walk& walk,
                                                        const ReleaseOptions& options,
                                                        std::optional<std::uint64_t> launcher_size);

/// `heading` and the problems under it, one a line; past a screenful only their number.
[[nodiscard]] std::string problem_list(std::string_view heading,
                                       const std::vector<std::string>& problems);

/// Whether `inner` is `outer` or a folder below it.
[[nodiscard]] bool is_inside(const std::filesystem::path& inner,
                             const std::filesystem::path& outer);

/// Paths that were files in the published release and hold files now, or the other
/// way round, as warnings.
[[nodiscard]] std::vector<std::string> kind_changes(const std::vector<std::string>& before,
                                                    const std::vector<std::string>& after);

} // namespace orvane::publish
