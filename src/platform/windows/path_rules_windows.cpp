#include "platform/path_rules.hpp"

#include "platform/fs.hpp"
#include "platform/windows/win32.hpp"

#include <vector>

namespace orvane::platform {
namespace {

bool is_separator(char c) noexcept
{
    return c == '\\' || c == '/';
}

bool is_letter(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

/// The root of a path as Windows reads it: "C:\" (a drive), "\\server\share\" (UNC),
/// or nothing for a relative path. "C:foo" and "\foo" depend on the current drive's
/// state and count as relative.
std::string_view root_of(std::string_view text) noexcept
{
    if (text.size() >= 3 && is_letter(text[0]) && text[1] == ':' && is_separator(text[2])) {
        return text.substr(0, 3);
    }
    if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
        // \\server\share: the root runs to the end of the share name.
        std::size_t at = 2;
        for (int part = 0; part < 2 && at <= text.size(); ++part) {
            while (at < text.size() && !is_separator(text[at])) {
                ++at;
            }
            if (part == 0) {
                ++at;
            }
        }
        return text.substr(0, std::min(at, text.size()));
    }
    return {};
}

std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> out;
    while (!path.empty()) {
        std::size_t end = 0;
        while (end < path.size() && !is_separator(path[end])) {
            ++end;
        }
        if (end > 0) {
            out.push_back(path.substr(0, end));
        }
        path.remove_prefix(std::min(end + 1, path.size()));
    }
    return out;
}

} // namespace

bool is_absolute_path(std::string_view text) noexcept
{
    return !root_of(text).empty();
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b)
{
    const std::string x = win::narrow(a.native());
    const std::string y = win::narrow(b.native());
    const std::string_view root_x = root_of(x);
    const std::string_view root_y = root_of(y);
    if (root_x.empty() != root_y.empty()) {
        return false;
    }
    auto parts_x = components(root_x);
    auto parts_y = components(root_y);
    const auto rest_x = components(std::string_view(x).substr(root_x.size()));
    const auto rest_y = components(std::string_view(y).substr(root_y.size()));
    parts_x.insert(parts_x.end(), rest_x.begin(), rest_x.end());
    parts_y.insert(parts_y.end(), rest_y.begin(), rest_y.end());
    if (parts_x.size() != parts_y.size()) {
        return false;
    }
    for (std::size_t i = 0; i < parts_x.size(); ++i) {
        // Windows compares names without regard to case, with its own upper-case table.
        if (!same_file_name(parts_x[i], parts_y[i])) {
            return false;
        }
    }
    return true;
}

} // namespace orvane::platform
