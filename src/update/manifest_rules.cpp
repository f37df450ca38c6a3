#include "update/manifest_rules.hpp"

#include "update/manifest.hpp"

#include <array>
#include <fmt/format.h>
#include <unordered_set>
#include <vector>

namespace orvane {
namespace {

constexpr std::uint64_t kMaxFileSize = 4294967296ULL;
constexpr std::size_t kMaxFiles = 100000;

constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_reserved_stem(std::string_view segment) noexcept
{
    const std::string_view stem = segment.substr(0, segment.find('.'));
    if (stem.size() != 3 && stem.size() != 4) {
        return false;
    }
    std::array<char, 4> s{};
    for (std::size_t i = 0; i < stem.size(); ++i) {
        s[i] = lower(stem[i]);
    }
    const std::string_view low(s.data(), stem.size());
    if (low == "con" || low == "prn" || low == "aux" || low == "nul") {
        return true;
    }
    return stem.size() == 4 && (low.substr(0, 3) == "com" || low.substr(0, 3) == "lpt") &&
           low[3] >= '1' && low[3] <= '9';
}

bool is_safe_segment(std::string_view segment) noexcept
{
    if (segment.empty() || segment.front() == '.' || segment.back() == ' ' || segment.back() == '.') {
        return false;
    }
    for (const char ch : segment) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20) {
            return false;
        }
        switch (c) {
        case '<':
        case '>':
        case ':':
        case '"':
        case '\\':
        case '|':
        case '?':
        case '*':
            return false;
        default:
            break;
        }
    }
    return !is_reserved_stem(segment);
}

/// Calls `f` with each `/`-separated segment; stops and returns false when `f` does.
template <class F>
bool for_each_segment(std::string_view path, F&& f)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!f(segment)) {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

} // namespace

bool is_safe_manifest_path(std::string_view path) noexcept
{
    if (path.empty() || path.size() > kMaxManifestPath) {
        return false;
    }
    return for_each_segment(path, [](std::string_view segment) { return is_safe_segment(segment); });
}

std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view path)
{
    if (!is_safe_manifest_path(path)) {
        return std::nullopt;
    }
    std::filesystem::path joined = base;
    for_each_segment(path, [&](std::string_view segment) {
        joined /= segment;
        return true;
    });
    return joined;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        c = lower(c);
    }
    return out;
}

bool is_sha256_hex(std::string_view text) noexcept
{
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> validate_manifest(const Manifest& manifest)
{
    if (manifest.schema != 2) {
        return fmt::format("schema {}", manifest.schema);
    }
    if (manifest.files.empty() || manifest.files.size() > kMaxFiles) {
        return "file count";
    }

    // All lowercased paths live in one buffer; the set holds views into it.
    std::size_t total = 0;
    for (const FileEntry& entry : manifest.files) {
        total += entry.path.size();
    }
    std::string lowered;
    lowered.reserve(total);
    std::unordered_set<std::string_view> seen;
    seen.reserve(manifest.files.size());

    for (const FileEntry& entry : manifest.files) {
        if (!is_safe_manifest_path(entry.path)) {
            return fmt::format("unsafe path {}", entry.path);
        }
        if (!is_sha256_hex(entry.sha256) || entry.size > kMaxFileSize ||
            (entry.gz && *entry.gz > kMaxFileSize)) {
            return fmt::format("bad entry {}", entry.path);
        }
        const std::size_t at = lowered.size();
        for (const char c : entry.path) {
            lowered += lower(c);
        }
        if (!seen.insert(std::string_view(lowered).substr(at)).second) {
            return fmt::format("duplicate {}", entry.path);
        }
    }

    if (!seen.contains(ascii_lower(manifest.game_exe))) {
        return "game exe not listed";
    }
    if (manifest.launcher &&
        (!is_sha256_hex(manifest.launcher->sha256) || manifest.launcher->size > kMaxFileSize)) {
        return "launcher entry";
    }
    return std::nullopt;
}

} // namespace orvane
