#pragma once

// What the machine running the tests offers besides the code under test: links, the
// usual command-line tools, a per-user config folder a child can be pointed at.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::test {

/// Makes `link` a symbolic link to `target`. False where this process may not make
/// links (Windows without the privilege, Wine), so that the test skips.
[[nodiscard]] inline bool try_symlink(const std::filesystem::path& target,
                                      const std::filesystem::path& link)
{
    std::error_code ec;
    // Windows has links to files and links to folders; POSIX does not mind which.
    if (std::filesystem::is_directory(target)) {
        std::filesystem::create_directory_symlink(target, link, ec);
    } else {
        std::filesystem::create_symlink(target, link, ec);
    }
    return !ec;
}

/// Whether the command-line tool `name` (gzip, zstd) can be run with std::system here.
[[nodiscard]] bool host_tool_available(std::string_view name);

/// The environment variable, and its value, that make a child take `folder` as the
/// user's config folder; nothing where the folder is not taken from the environment
/// (Windows asks the user's known folders).
[[nodiscard]] std::optional<std::pair<std::string, std::string>>
config_home_variable(const std::filesystem::path& folder);

} // namespace orvane::test
