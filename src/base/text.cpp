/*
 * Decodes UTF-8 one code point at a time to repair, filter and trim text. `sequence` does the
 * validation; `to_utf8_lossy` calls it directly because it needs the length of each damaged part,
 * while the other functions go through `next`, which consumes at least one byte per call and so
 * guarantees that their loops end.
 */
#include "base/text.hpp"

#include <cstdint>

namespace orvane::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// Length of the well-formed sequence at the start of `s` (1–4), or 0 when it is
/// ill-formed; `bad` then receives the length of its maximal ill-formed prefix.
std::size_t sequence(std::string_view s, char32_t& cp, std::size_t& bad)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    // Reads the first byte unchecked, so `s` must not be empty; the callers test for that.
    const unsigned char c = p[0];
    bad = 1;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        cp = c & 0x0F;
        // The second byte's range is narrowed after four lead bytes: E0 and F0 would otherwise
        // allow overlong forms, ED surrogates, and F4 values above U+10FFFF.
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        cp = c & 0x07;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        // Continuation bytes without a lead, C0, C1 and F5 upwards land here, with `bad` still 1.
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (i >= n || p[i] < lo || p[i] > hi) {
            // The offending byte is left out, as it may start a sequence itself: E2 82 41 gives 2,
            // so one replacement is followed by the letter A.
            bad = i;
            return 0;
        }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    return length;
}

/// Decodes one code point of valid UTF-8 and advances `s` past it.
char32_t next(std::string_view& s)
{
    char32_t cp = 0;
    std::size_t bad = 0;
    std::size_t length = sequence(s, cp, bad);
    if (length == 0) {
        // Not expected for valid input; step over the damage.
        length = bad;
        cp = 0xFFFD;
    }
    s.remove_prefix(length);
    return cp;
}

bool is_white_space(char32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

} // namespace

std::string to_utf8_lossy(std::string_view bytes)
{
    std::string out;
    // Only a first guess: a single bad byte grows to the three bytes of the replacement.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t length = sequence(bytes, cp, bad);
        if (length == 0) {
            out += kReplacement;
            bytes.remove_prefix(bad);
        } else {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return out;
}

bool has_control(std::string_view utf8)
{
    while (!utf8.empty()) {
        if (is_control(next(utf8))) {
            return true;
        }
    }
    return false;
}

std::string clean_and_cut(std::string_view utf8, std::size_t max_code_points)
{
    std::string out;
    std::size_t kept = 0;
    while (!utf8.empty() && kept < max_code_points) {
        const std::string_view rest = utf8;
        if (!is_control(next(utf8))) {
            // `next` has shortened `utf8`, so the difference in size is the byte length of the
            // code point just read.
            out.append(rest.substr(0, rest.size() - utf8.size()));
            // Dropped control characters do not count towards the limit.
            ++kept;
        }
    }
    return out;
}

std::string_view trim_white_space(std::string_view utf8)
{
    std::string_view rest = utf8;
    while (!rest.empty()) {
        std::string_view after = rest;
        // Decodes from a copy, so the first character that is not white space stays in `rest`.
        if (!is_white_space(next(after))) {
            break;
        }
        rest = after;
    }
    // From the end: find the start of the last code point by skipping continuation bytes.
    while (!rest.empty()) {
        std::size_t start = rest.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(rest[start]) & 0xC0) == 0x80) {
            --start;
        }
        std::string_view last = rest.substr(start);
        if (!is_white_space(next(last))) {
            break;
        }
        // Removes the whole code point: for U+3000, E3 80 80, `start` moves back two bytes and
        // three are cut.
        rest.remove_suffix(rest.size() - start);
    }
    // A view into the caller's bytes, valid only as long as they are.
    return rest;
}

} // namespace orvane::text
