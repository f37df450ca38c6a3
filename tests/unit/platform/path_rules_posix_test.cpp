/*
 * Pins down how paths are judged on POSIX systems: absolute means starting at the root, and
 * comparison goes component by component.
 */
#include "platform/path_rules.hpp"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

TEST(PathRules, AbsoluteMeansRooted)
{
    EXPECT_TRUE(is_absolute_path("/"));
    EXPECT_TRUE(is_absolute_path("/games/x"));
    EXPECT_FALSE(is_absolute_path("games"));
    EXPECT_FALSE(is_absolute_path("./games"));
    // The tilde is expanded by shells, not by the file system, so this is a relative path.
    EXPECT_FALSE(is_absolute_path("~/games"));
    EXPECT_FALSE(is_absolute_path(""));
}

TEST(PathRules, ComparesComponentsExactly)
{
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Repeated and trailing slashes add no component, but a dot counts as one and case matters.
    const Case cases[] = {
        {"/games/x", "/games/x", true},
        {"/games/x", "/games/x/", true},
        {"/games//x", "//games/x///", true},
        {"/games/x", "/games/X", false},
        {"/games/x", "/games/x/y", false},
        {"/games/./x", "/games/x", false},
        {"/games/x", "games/x", false},
        {"/", "//", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    }
}

} // namespace
} // namespace orvane::platform
