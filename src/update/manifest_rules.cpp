#include "update/manifest_rules.hpp"

#include "update/manifest.hpp"

#include <array>
#include <fmt/format.h>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvane {
namespace {

constexpr std::uint64_t kMaxFileSize = 4294967296ULL;

constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_reserved_stem(std::string_view segment) noexcept
{
    std::string_view stem = segment.substr(0, segment.find('.'));
    // Windows ignores spaces at the end of a device name: "nul .txt" is the device too.
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    // COM and LPT take the digits 1 to 9 and the superscripts one, two and three.
    auto port_digit = [](std::string_view rest) {
        return (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') ||
               (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3");
    };
    if (stem.size() < 3 || stem.size() > 7) {
        return false;
    }
    std::array<char, 7> s{};
    for (std::size_t i = 0; i < stem.size(); ++i) {
        s[i] = lower(stem[i]);
    }
    const std::string_view low(s.data(), stem.size());
    if (low == "con" || low == "prn" || low == "aux" || low == "nul" || low == "conin$" || low == "conout$") {
        return true;
    }
    return (low.substr(0, 3) == "com" || low.substr(0, 3) == "lpt") && port_digit(low.substr(3));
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
    return !is_reserved_stem(segment) && !is_short_name(segment);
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

bool is_short_name(std::string_view segment) noexcept
{
    const std::size_t dot = segment.find('.');
    const std::string_view stem = segment.substr(0, dot);
    const std::string_view extension =
        dot == std::string_view::npos ? std::string_view() : segment.substr(dot + 1);
    const auto characters = [](std::string_view text) {
        std::size_t count = 0;
        for (const char c : text) {
            count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
        }
        return count;
    };
    if (characters(stem) > 8 || extension.find('.') != std::string_view::npos ||
        characters(extension) > 3) {
        return false;
    }
    // The number Windows appends starts at 1 and has no leading zero.
    std::size_t digits = 0;
    while (digits < stem.size() && stem[stem.size() - 1 - digits] >= '0' &&
           stem[stem.size() - 1 - digits] <= '9') {
        ++digits;
    }
    if (digits == 0 || digits + 1 > stem.size() || stem[stem.size() - 1 - digits] != '~') {
        return false;
    }
    return stem[stem.size() - digits] != '0';
}

bool is_safe_manifest_path(std::string_view path) noexcept
{
    if (path.empty() || path.size() > kMaxManifestPath) {
        return false;
    }
    return for_each_segment(path, [](std::string_view segment) { return is_safe_segment(segment); });
}

bool safe_join_into(const std::filesystem::path::string_type& base, std::string_view path,
                    std::filesystem::path::string_type& out)
{
    if (!is_safe_manifest_path(path)) {
        return false;
    }
    // A checked path has no empty segment, so the whole of it can be appended at once
    // with the platform's separator in place of each "/".
    constexpr auto kSeparator = std::filesystem::path::preferred_separator;
    out.assign(base);
    if (!out.empty() && out.back() != kSeparator) {
        out += kSeparator;
    }
    const std::size_t at = out.size();
    if constexpr (std::is_same_v<std::filesystem::path::value_type, char>) {
        out.append(path.begin(), path.end());
    } else {
        // Native text is not UTF-8 here (UTF-16 on Windows): convert, never widen bytes.
        const std::u8string_view utf8(reinterpret_cast<const char8_t*>(path.data()), path.size());
        out += std::filesystem::path(utf8).native();
    }
    for (std::size_t i = at; i < out.size(); ++i) {
        if (out[i] == '/') {
            out[i] = kSeparator;
        }
    }
    return true;
}

std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view path)
{
    std::filesystem::path::string_type joined;
    if (!safe_join_into(base.native(), path, joined)) {
        return std::nullopt;
    }
    return std::filesystem::path(std::move(joined));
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
    struct Table {
        bool hex[256] = {};
        constexpr Table()
        {
            for (char c = '0'; c <= '9'; ++c) {
                hex[static_cast<unsigned char>(c)] = true;
            }
            for (char c = 'a'; c <= 'f'; ++c) {
                hex[static_cast<unsigned char>(c)] = true;
            }
        }
    };
    static constexpr Table kTable;
    if (text.size() != 64) {
        return false;
    }
    // Without branches: digits and letters are mixed at random, so a branch per
    // character would be mispredicted about every other time.
    bool ok = true;
    for (const char c : text) {
        ok &= kTable.hex[static_cast<unsigned char>(c)];
    }
    return ok;
}

namespace {

/// The set of lowercased manifest paths for the duplicate rule: open addressing over
/// one buffer of lowercased text, so 100,000 insertions cost no allocation each and
/// few cache misses. Paths are lowercased and hashed first (`prepare`, in file order)
/// and added afterwards, so that the table slot of a file a few places ahead can be
/// fetched while the current one is added: the table is larger than the cache, and
/// waiting for each slot in turn was half the time of the whole validation.
class LoweredPathSet {
public:
    explicit LoweredPathSet(const std::vector<FileEntry>& files)
    {
        std::size_t total = 0;
        for (const FileEntry& entry : files) {
            total += entry.path.size();
        }
        m_text.reserve(total);
        m_keys.reserve(files.size());
        std::size_t capacity = 16;
        while (capacity < files.size() * 2) {
            capacity *= 2;
        }
        m_slots.assign(capacity, Slot{});
    }

    /// Lowercases and hashes the path of the next file, without adding it yet.
    void prepare(std::string_view path)
    {
        const auto offset = static_cast<std::uint32_t>(m_text.size());
        for (const char c : path) {
            m_text += lower(c);
        }
        const auto length = static_cast<std::uint32_t>(m_text.size() - offset);
        m_keys.push_back(Slot{std::hash<std::string_view>{}(key(offset, length)), offset, length});
    }

    /// Asks for the table slot of file `i` to be brought into the cache.
    void prefetch(std::size_t i) const
    {
#if defined(__GNUC__)
        if (i < m_keys.size()) {
            __builtin_prefetch(&m_slots[m_keys[i].hash & (m_slots.size() - 1)]);
        }
#else
        (void)i;
#endif
    }

    /// Adds the prepared path of file `i`; false when an equal path is already in the
    /// set. Files are added in their order, each once.
    bool insert(std::size_t i)
    {
        const Slot& wanted = m_keys[i];
        Slot* slot = find(key(wanted.offset, wanted.length), wanted.hash);
        if (slot->length != kEmpty) {
            return false;
        }
        *slot = wanted;
        return true;
    }

    [[nodiscard]] bool contains_lowered(std::string_view key)
    {
        return find(key, std::hash<std::string_view>{}(key))->length != kEmpty;
    }

private:
    static constexpr std::uint32_t kEmpty = UINT32_MAX;
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t offset = 0;
        std::uint32_t length = kEmpty;
    };

    [[nodiscard]] std::string_view key(std::uint32_t offset, std::uint32_t length) const
    {
        return std::string_view(m_text).substr(offset, length);
    }

    Slot* find(std::string_view wanted, std::uint64_t hash)
    {
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = m_slots[i];
            if (slot.length == kEmpty || (slot.hash == hash && key(slot.offset, slot.length) == wanted)) {
                return &slot;
            }
        }
    }

    std::string m_text;
    std::vector<Slot> m_keys; // per file, in order
    std::vector<Slot> m_slots;
};

} // namespace

std::optional<std::string> validate_manifest(const Manifest& manifest)
{
    if (manifest.schema != 2) {
        return fmt::format("schema {}", manifest.schema);
    }
    const std::vector<FileEntry>& files = manifest.files;
    if (files.empty() || files.size() > kMaxManifestFiles) {
        return "file count";
    }

    LoweredPathSet seen(files);
    // The rules are checked entry by entry in file order, and the first entry that
    // breaks one decides the message. The duplicate rule runs in a second pass over the
    // entries before the first other failure, which gives the same first failure.
    std::optional<std::string> failure;
    std::size_t checked = files.size();
    // Each entry's texts live in their own heap blocks; fetching a few entries ahead
    // hides most of the memory latency of a large manifest.
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < files.size(); ++i) {
#if defined(__GNUC__)
        if (i + kAhead < files.size()) {
            __builtin_prefetch(files[i + kAhead].path.data());
            __builtin_prefetch(files[i + kAhead].sha256.data());
        }
#endif
        const FileEntry& entry = files[i];
        if (!is_safe_manifest_path(entry.path)) {
            failure = fmt::format("unsafe path {}", entry.path);
        } else if (!is_sha256_hex(entry.sha256) || entry.size > kMaxFileSize ||
                   (entry.gz && *entry.gz > kMaxFileSize)) {
            failure = fmt::format("bad entry {}", entry.path);
        }
        if (failure) {
            checked = i;
            break;
        }
        seen.prepare(entry.path);
    }
    for (std::size_t i = 0; i < kAhead; ++i) {
        seen.prefetch(i);
    }
    for (std::size_t i = 0; i < checked; ++i) {
        seen.prefetch(i + kAhead);
        if (!seen.insert(i)) {
            return fmt::format("duplicate {}", files[i].path);
        }
    }
    if (failure) {
        return failure;
    }

    if (!seen.contains_lowered(ascii_lower(manifest.game_exe))) {
        return "game exe not listed";
    }
    if (manifest.launcher &&
        (!is_sha256_hex(manifest.launcher->sha256) || manifest.launcher->size > kMaxFileSize)) {
        return "launcher entry";
    }
    if (manifest.expires && *manifest.expires > kLatestExpiry) {
        return "expires";
    }
    if (manifest.available_at && *manifest.available_at > kLatestExpiry) {
        return "available_at";
    }
    return std::nullopt;
}

} // namespace orvane
