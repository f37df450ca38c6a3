#include "update/manifest_rules.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace orvane {
namespace {

constexpr std::size_t kMaxPathBytes = 240;

bool reserved_stem(std::string_view segment)
{
    static constexpr std::array<std::string_view, 22> kReserved{
        "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
        "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
    std::string stem(segment.substr(0, segment.find('.')));
    for (char& c : stem) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return std::find(kReserved.begin(), kReserved.end(), stem) != kReserved.end();
}

bool legal_segment(std::string_view segment)
{
    if (segment.empty() || segment.front() == '.' || segment.back() == '.' ||
        segment.back() == ' ') {
        return false;
    }
    for (const char c : segment) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || std::string_view(R"(<>:"\|?*)").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return !reserved_stem(segment);
}

} // namespace

std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base,
                                               std::string_view path)
{
    if (path.empty() || path.size() > kMaxPathBytes) {
        return std::nullopt;
    }
    std::filesystem::path result = base;
    for (;;) {
        const auto slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        if (!legal_segment(segment)) {
            return std::nullopt;
        }
        result /= segment;
        if (slash == std::string_view::npos) {
            return result;
        }
        path.remove_prefix(slash + 1);
    }
}

} // namespace orvane
