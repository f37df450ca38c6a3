#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// Small Unicode helpers for text that reaches the page. All of them take UTF-8.
namespace orvane::text {

/// `bytes` as valid UTF-8: each maximal ill-formed sequence becomes one U+FFFD, the
/// way the page's own decoder and Rust's lossy conversion do it.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

/// Whether `cp` is a Unicode control character (U+0000–U+001F, U+007F–U+009F).
[[nodiscard]] constexpr bool is_control(char32_t cp) noexcept
{
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

/// Whether `utf8` holds a control character.
[[nodiscard]] bool has_control(std::string_view utf8);

/// Drops every control character from valid UTF-8 and keeps at most the first
/// `max_code_points` code points of what remains.
[[nodiscard]] std::string clean_and_cut(std::string_view utf8, std::size_t max_code_points);

/// Valid UTF-8 without leading and trailing Unicode white space (the White_Space
/// property: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000–U+200A,
/// U+2028, U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] std::string_view trim_white_space(std::string_view utf8);

/// The value of one hexadecimal digit, either case; -1 for anything else.
[[nodiscard]] constexpr int hex_digit_value(char c) noexcept
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace orvane::text
