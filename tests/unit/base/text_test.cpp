/*
 * Pins how UTF-8 text is repaired, trimmed and cut, with tables and literals that mix good, broken
 * and invisible characters.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace orvane::text {
namespace {

TEST(Text, ReplacesEachIllFormedSequenceOnce)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // The literal is split after \xFF because b is a hex digit and would be read as part of the
    // escape.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xB1", "\xC3\xB1"},
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"\xE2\x82", "\uFFFD"},          // cut short: one replacement
        {"\xE0\x80", "\uFFFD\uFFFD"},    // overlong: each byte
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"}, // a surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_utf8_lossy(c.in), c.out);
    }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly)
{
    EXPECT_EQ(trim_white_space(" \t\u00A0\u3000/g x\u2029\n\u0085"), "/g x");
    EXPECT_EQ(trim_white_space("\u200B/g"), "\u200B/g"); // zero width space is not white space
    EXPECT_EQ(trim_white_space(" \u00A0 "), "");
}

TEST(Text, CutsByCodePointsAfterDroppingControls)
{
    // The newline and U+0085 go first and do not count, so a limit of 3 keeps three two-byte
    // letters and cuts the x.
    EXPECT_EQ(clean_and_cut("\u00e9\u00e9\n\u00e9\u0085x", 3), "\u00e9\u00e9\u00e9");
    EXPECT_EQ(clean_and_cut("ab", 5), "ab");
    EXPECT_TRUE(has_control("a\u009Fb"));
    EXPECT_FALSE(has_control("a\u00A0b"));
}

} // namespace
} // namespace orvane::text
