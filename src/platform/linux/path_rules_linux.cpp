/*
 * Compares paths by their text alone, without asking the file system: two are the same when both
 * or neither start with a slash and their non-empty parts match byte for byte.
 */
#include "platform/path_rules.hpp"

#include <vector>

namespace orvane::platform {
namespace {

// Empty parts are dropped, so "/a//b/" and "/a/b" both give a, b; "." and ".." stay ordinary
// parts. The views point into the caller's text.
std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> out;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) {
            out.push_back(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        path.remove_prefix(slash + 1);
    }
    return out;
}

} // namespace

bool is_absolute_path(std::string_view text) noexcept { return text.starts_with('/'); }

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b)
{
    const std::string_view x = a.native();
    const std::string_view y = b.native();
    return is_absolute_path(x) == is_absolute_path(y) && components(x) == components(y);
}

} // namespace orvane::platform
