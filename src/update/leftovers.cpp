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

/// A name read from the disk as UTF-8, the way manifest paths are written.
std::string utf8_name(const fs::path& name)
{
    const std::u8string text = name.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

} // namespace

Leftovers::Leftovers(const std::vector<std::string>& unlisted,
                     const std::vector<FileEntry>& release)
    : m_unlisted(unlisted.begin(), unlisted.end()), m_release(&release)
{
}

bool Leftovers::contains(std::string_view path) const
{
    if (m_unlisted.find(std::string(path)) == m_unlisted.end()) {
        return false;
    }
    std::call_once(m_lowered_once, [this] {
        m_lowered.reserve(m_release->size());
        for (const FileEntry& entry : *m_release) {
            m_lowered.insert(ascii_lower(entry.path));
        }
    });
    return !m_lowered.contains(ascii_lower(path));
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
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(*location, ec);
        if (status.type() == fs::file_type::not_found) {
            return {}; // nothing further down can be in the way
        }
        if (ec) {
            return tl::unexpected(UpdateError::io(SysError{ec.value(), std::string(folder)}));
        }
        // A link to a folder leads on as the folder would; folders are created through it.
        if (fs::is_directory(status) ||
            (fs::is_symlink(status) && fs::is_directory(fs::status(*location, ec)))) {
            continue;
        }
        if (!fs::is_regular_file(status) || !leftovers.contains(folder)) {
            return in_the_way(folder, path);
        }
        // Another placement making room for a file of the same folder may have been first.
        if (auto removed = platform::remove_file(*location);
            !removed && !platform::is_missing(removed.error().number)) {
            return tl::unexpected(
                UpdateError::io(SysError{removed.error().number, std::string(folder)}));
        }
        return {};
    }
    return {};
}

Result<bool> clear_folder(const fs::path& destination, std::string_view path,
                          const Leftovers& leftovers)
{
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(destination, ec))) {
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
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string inner = prefix + "/" + utf8_name(it->path().filename());
            const fs::file_status status = it->symlink_status(ec);
            if (ec) {
                break;
            }
            if (fs::is_directory(status)) {
                folders.push_back(it->path());
                pending.emplace_back(it->path(), inner);
            } else if (fs::is_regular_file(status) && leftovers.contains(inner)) {
                files.push_back(it->path());
            } else {
                return in_the_way(inner, path);
            }
        }
        if (ec) {
            return tl::unexpected(UpdateError::io(SysError{ec.value(), prefix}));
        }
    }
    for (const fs::path& file : files) {
        if (auto removed = platform::remove_file(file); !removed) {
            return tl::unexpected(
                UpdateError::io(SysError{removed.error().number, utf8_name(file)}));
        }
    }
    // Deepest first. A folder that is no longer empty got a file meanwhile, which stays.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        (void)fs::remove(*folder, ec);
        if (ec) {
            return tl::unexpected(UpdateError::io(SysError{ec.value(), utf8_name(*folder)}));
        }
    }
    return true;
}

} // namespace orvane
