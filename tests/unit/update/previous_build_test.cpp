/*
 * Checks how the name of the replaced launcher is derived and that deleting it leaves the current
 * launcher alone. Both functions take the path of the current launcher.
 */
#include "update/previous_build.hpp"

#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace orvane {
namespace {

// An existing .exe is not doubled, and a name without an extension gains .exe.old in full.
TEST(PreviousBuild, NameReplacesTheExtension)
{
    EXPECT_EQ(previous_build_path("/opt/l/launcher.exe"), "/opt/l/launcher.exe.old");
    EXPECT_EQ(previous_build_path("/opt/l/orvane-launcher"), "/opt/l/orvane-launcher.exe.old");
}

TEST(PreviousBuild, RemovalDeletesOnlyTheLeftoverAndIgnoresFailures)
{
    test::TempDir dir;
    test::write(dir / "launcher.exe", "current");
    test::write(dir / "launcher.exe.old", "previous");
    remove_previous_build(dir / "launcher.exe");
    EXPECT_FALSE(std::filesystem::exists(dir / "launcher.exe.old"));
    EXPECT_TRUE(std::filesystem::exists(dir / "launcher.exe"));
    remove_previous_build(dir / "launcher.exe"); // nothing left to delete
    // A folder by that name cannot be unlinked; start-up goes on regardless.
    std::filesystem::create_directory(dir / "launcher.exe.old");
    // The call must return normally although the folder stays in place.
    remove_previous_build(dir / "launcher.exe");
    EXPECT_TRUE(std::filesystem::exists(dir / "launcher.exe.old"));
}

} // namespace
} // namespace orvane
