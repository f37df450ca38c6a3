#include "update/manifest_rules.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(SafeJoin, AcceptsLegalPathsSegmentBySegment)
{
    const std::filesystem::path base = "/games/t";
    EXPECT_EQ(safe_join(base, "bin/game.exe"), base / "bin" / "game.exe");
    EXPECT_EQ(safe_join(base, " lead/aux10.dat"), base / " lead" / "aux10.dat");
    for (const char* ok : {"auxiliary.dat", "com0.txt", "lpt10", "console", "a\x7F", "\xC3\xB1.bin"}) {
        EXPECT_TRUE(safe_join(base, ok)) << ok;
    }
    EXPECT_TRUE(safe_join(base, std::string(240, 'a')));
    EXPECT_FALSE(safe_join(base, std::string(241, 'a')));
    std::string wide;
    for (int i = 0; i < 200; ++i) {
        wide += "\xC3\xB1";
    }
    EXPECT_FALSE(safe_join(base, wide));
}

TEST(SafeJoin, RefusesPathsThatCouldLeaveOrBreakTheFolder)
{
    for (const char* bad : {"", "bin/../game.exe", "./game.exe", "/game.exe", "bin//game.exe",
                            "bin/", ".hidden", "bin\\game.exe", "C:/game.exe", "a<b", "a>b", "a\"b",
                            "a|b", "a?b", "a*b", "a\tb", "dot.", "space ", "aux.dat", "NUL",
                            "lpt9.log", "Com1", "nul.tar.gz", "CON.txt"}) {
        EXPECT_FALSE(safe_join("/games/t", bad)) << bad;
    }
}

} // namespace
} // namespace orvane
