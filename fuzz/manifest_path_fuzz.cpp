// The manifest path rule as a property: every path the rule accepts, joined to a game
// folder, names something inside that folder, read by either system's rules. On POSIX
// a path component is what lies between slashes; Windows also splits at backslashes,
// drops trailing dots and spaces from a component, reads a colon as a drive or a
// stream, and opens the device for a reserved name in any folder.
#include "support.hpp"
#include "update/manifest_rules.hpp"

#include <array>

namespace {

using namespace orvane;

bool is_device(std::string_view component)
{
    std::string stem = ascii_lower(component.substr(0, component.find('.')));
    while (!stem.empty() && stem.back() == ' ') {
        stem.pop_back();
    }
    static constexpr std::array<std::string_view, 6> kNames = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (std::string_view name : kNames) {
        if (stem == name) {
            return true;
        }
    }
    if (stem.size() >= 4 && (stem.starts_with("com") || stem.starts_with("lpt"))) {
        const std::string_view rest = std::string_view(stem).substr(3);
        return (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') || rest == "\xC2\xB9" ||
               rest == "\xC2\xB2" || rest == "\xC2\xB3";
    }
    return false;
}

/// Whether `relative` stays below the folder it is appended to, with `separators`
/// splitting components and Windows' trimming when `windows` is set.
bool stays_inside(std::string_view relative, std::string_view separators, bool windows)
{
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find_first_of(separators, start);
        if (end == std::string_view::npos) {
            end = relative.size();
        }
        std::string_view component = relative.substr(start, end - start);
        if (windows) {
            while (!component.empty() && (component.back() == '.' || component.back() == ' ')) {
                component.remove_suffix(1);
            }
            if (component.find(':') != std::string_view::npos || is_device(component)) {
                return false;
            }
        }
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view path = fuzz::text(data, size);
    const std::filesystem::path base = "/games/Taldrenor";
    auto joined = safe_join(base, path);
    if (joined.has_value() != is_safe_manifest_path(path)) {
        fuzz::broken("safe_join and is_safe_manifest_path disagree");
    }
    if (!joined) {
        return 0;
    }
    const std::string& text = joined->native();
    const std::string prefix = base.native() + "/";
    if (!text.starts_with(prefix)) {
        fuzz::broken("a joined path does not start with the game folder");
    }
    const std::string_view relative = std::string_view(text).substr(prefix.size());
    if (!stays_inside(relative, "/", false)) {
        fuzz::broken("an accepted path leaves the game folder on POSIX");
    }
    if (!stays_inside(relative, "/\\", true)) {
        fuzz::broken("an accepted path leaves the game folder or opens a device on Windows");
    }
    const std::filesystem::path normal = joined->lexically_normal();
    if (!normal.native().starts_with(prefix) || normal.lexically_relative(base).native().starts_with("..")) {
        fuzz::broken("an accepted path normalises to a place outside the game folder");
    }
    return 0;
}
