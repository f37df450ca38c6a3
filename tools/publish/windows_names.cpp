#include "windows_names.hpp"

#include "os.hpp"

#include <fmt/format.h>
#include <map>
#include <set>

namespace orvane::publish {
namespace {

/// The next code point of `utf8` from `i`, advancing `i`; a byte that does not start
/// a well-formed sequence is taken alone, as itself.
char32_t next_code_point(std::string_view utf8, std::size_t& i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(utf8[k]); };
    const unsigned char lead = byte(i);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xe  ? 3
                               : (lead >> 3) == 0x1e ? 4
                                                     : 0;
    if (length <= 1 || i + length > utf8.size()) {
        ++i;
        return lead;
    }
    char32_t cp = lead & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) {
            ++i;
            return lead;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    i += length;
    return cp;
}

/// The UTF-16 units Windows would store for the name; a byte that is not UTF-8 becomes
/// a lone surrogate of its own (U+DC80 to U+DCFF), which no other text can produce.
std::u16string utf16_name(std::string_view utf8)
{
    std::u16string units;
    units.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t at = i;
        const char32_t cp = next_code_point(utf8, i);
        if (i == at + 1 && cp >= 0x80) {
            units.push_back(static_cast<char16_t>(0xDC00 | cp));
        } else if (cp >= 0x10000) {
            units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(cp));
        }
    }
    return units;
}

/// Orders names as Windows compares them, so that names that are one name to Windows
/// are one key.
struct WindowsNameLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const
    {
        return os::compare_names_ignoring_case(a, b) < 0;
    }
};

} // namespace

std::vector<std::string> windows_collisions(const std::vector<std::string>& paths)
{
    struct Use {
        std::string spelling;
        bool folder = false;
    };
    std::map<std::u16string, Use, WindowsNameLess> uses;
    std::set<std::u16string, WindowsNameLess> reported;
    std::vector<std::string> problems;
    const auto take = [&](const std::string& name, bool folder) {
        std::u16string key = utf16_name(name);
        auto [it, added] = uses.emplace(key, Use{name, folder});
        if (added || (it->second.spelling == name && it->second.folder == folder)) {
            return;
        }
        // Folders that differ only in letter case simply become one folder on Windows.
        if (folder && it->second.folder) {
            return;
        }
        if (!reported.insert(std::move(key)).second) {
            return;
        }
        if (!folder && !it->second.folder) {
            problems.push_back(
                fmt::format("{} and {}: the same name to Windows (they differ only in letter case)",
                            it->second.spelling, name));
        } else {
            const Use& file = folder ? it->second : Use{name, false};
            const std::string& folder_name = folder ? name : it->second.spelling;
            problems.push_back(
                fmt::format("{} and {}/: a file and a folder of the same name to Windows",
                            file.spelling, folder_name));
        }
    };
    for (const std::string& path : paths) {
        for (std::size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            take(path.substr(0, slash), true);
        }
        take(path, false);
    }
    return problems;
}

} // namespace orvane::publish
