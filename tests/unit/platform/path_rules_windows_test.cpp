#include "platform/path_rules.hpp"

#include <gtest/gtest.h>

// How a player's typed folder reads on Windows: drive roots and UNC shares are
// absolute, separators of both kinds count, and names compare without case.
namespace orvane::platform {
namespace {

TEST(PathRulesWindows, AbsoluteMeansADriveRootOrAShare)
{
    EXPECT_TRUE(is_absolute_path("C:\\"));
    EXPECT_TRUE(is_absolute_path("C:\\Games\\X"));
    EXPECT_TRUE(is_absolute_path("d:/games"));
    EXPECT_TRUE(is_absolute_path("\\\\server\\share\\games"));
    // Relative to the current folder or the current drive: not one fixed folder.
    EXPECT_FALSE(is_absolute_path("C:games"));
    EXPECT_FALSE(is_absolute_path("\\games"));
    EXPECT_FALSE(is_absolute_path("/games"));
    EXPECT_FALSE(is_absolute_path("games"));
    EXPECT_FALSE(is_absolute_path(""));
}

TEST(PathRulesWindows, ComparesComponentsWithoutCase)
{
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"C:\\Games\\X", "C:\\Games\\X", true},
        {"C:\\Games\\X", "c:/games/x/", true},
        {"C:\\Games\\\\X", "C:\\Games\\X\\\\", true},
        {"C:\\Games\\Ä", "C:\\games\\ä", true},
        {"C:\\Games\\X", "D:\\Games\\X", false},
        {"C:\\Games\\X", "C:\\Games\\X\\Y", false},
        {"C:\\Games\\.\\X", "C:\\Games\\X", false},
        {"C:\\Games\\X", "Games\\X", false},
        {"\\\\server\\share\\x", "\\\\SERVER\\share\\X", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_path(std::filesystem::path(reinterpret_cast<const char8_t*>(c.a)),
                            std::filesystem::path(reinterpret_cast<const char8_t*>(c.b))),
                  c.same)
            << c.a << " vs " << c.b;
    }
}

} // namespace
} // namespace orvane::platform
