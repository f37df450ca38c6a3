// Strict UTF-8 checks for the JSON reader, on its hot path: every document is checked
// whole before it is parsed.
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvane::utf8 {

// Tries the widest step first: 32-byte ASCII blocks where SSE2 exists, then an 8-byte word, then a
// single character, after which the wide steps are tried again. The offset reported for a broken
// sequence is that of its lead byte, not of the continuation byte that failed.
std::size_t first_invalid(std::string_view s, bool* backslash) noexcept
{
    const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
    const auto* p = begin;
    const auto* end = p + s.size();
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kBackslashes = kOnes * '\\';
    bool seen = false;
    // Each exit goes through here, so a non-null backslash is written on success as well.
    const auto report = [&](std::size_t at) {
        if (backslash != nullptr) {
            *backslash = seen;
        }
        return at;
    };
    while (p < end) {
#if defined(__SSE2__)
        const __m128i slash = _mm_set1_epi8('\\');
        int slashes = 0;
        while (end - p >= 32) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            // A block with a non-ASCII byte is left before its backslashes are noted, since some
            // may lie beyond an invalid byte; the narrower steps below go through it again.
            if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) {
                break;
            }
            slashes |= _mm_movemask_epi8(
                _mm_or_si128(_mm_cmpeq_epi8(a, slash), _mm_cmpeq_epi8(b, slash)));
            p += 32;
        }
        seen = seen || slashes != 0;
        if (p == end) {
            break;
        }
#endif
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & kHigh) == 0) {
                // A byte of the word is a backslash when it XORs to zero.
                const std::uint64_t x = word ^ kBackslashes;
                // Subtracting one from a zero byte sets its high bit. A borrow can mark a
                // neighbour wrongly, but only when a real zero byte lies below it, so the
                // yes-or-no answer is exact.
                seen = seen || ((x - kOnes) & ~x & kHigh) != 0;
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            seen = seen || c == '\\';
            ++p;
            continue;
        }
        std::size_t length;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            cp = c & 0x07;
        } else {
            return report(static_cast<std::size_t>(p - begin));
        }
        // Must come before the continuation bytes are read, or the loop below could run past the
        // end.
        if (static_cast<std::size_t>(end - p) < length) {
            return report(static_cast<std::size_t>(p - begin));
        }
        for (std::size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return report(static_cast<std::size_t>(p - begin));
            }
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Smallest code point allowed for each sequence length. C0 AF decodes to 0x2F, below 0x80,
        // so it is overlong; ED A0 80 decodes to 0xD800, a surrogate.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return report(static_cast<std::size_t>(p - begin));
        }
        p += length;
    }
    return report(std::string_view::npos);
}

bool valid(std::string_view s) noexcept { return first_invalid(s) == std::string_view::npos; }

// Steps over a backslash and the character after it as a pair, so two backslashes and a u are no
// escape, while three backslashes and a u are.
bool may_escape_unicode(std::string_view text) noexcept
{
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const void* hit = std::memchr(p, '\\', static_cast<std::size_t>(end - p));
        if (hit == nullptr) {
            return false;
        }
        p = static_cast<const char*>(hit) + 1;
        if (p < end && *p == 'u') {
            return true;
        }
        ++p; // the escaped character, a backslash itself included
    }
    return false;
}

} // namespace orvane::utf8
