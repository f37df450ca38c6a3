#pragma once

// Strict UTF-8 checks for the JSON reader.

#include <cstddef>
#include <string_view>

namespace orvane::utf8 {

/// Offset of the first byte that breaks strict UTF-8 (no overlong forms, no
/// surrogates, nothing above U+10FFFF), or npos. ASCII, the common case by far, is
/// checked 32 bytes at a time (8 without SSE2). With `backslash`, also tells whether a
/// backslash came before that offset, in the same pass.
[[nodiscard]] std::size_t first_invalid(std::string_view s, bool* backslash = nullptr) noexcept;

/// Whether all of `s` is strict UTF-8.
[[nodiscard]] bool valid(std::string_view s) noexcept;

/// Whether `text` may spell a `\u` escape. Only an escape can put a lone surrogate
/// into a parsed string (the raw text is validated as a whole first), and most
/// documents hold no backslash at all, so one fast scan spares a check per string.
[[nodiscard]] bool may_escape_unicode(std::string_view text) noexcept;

} // namespace orvane::utf8
