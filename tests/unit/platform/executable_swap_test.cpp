/*
 * Swaps a new build into the place of a program file in a temporary folder, and checks what is
 * left at each path after success and after failure. The fixture starts each test with a runnable
 * old build and a stale file where the old build is to be kept.
 */
#include "platform/executable_swap.hpp"

#include "support/file_stamp.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

using test::TempDir;

namespace fs = std::filesystem;

// Mode 0755: everyone may read and run it, only the owner may write.
constexpr fs::perms kProgram = fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec;

bool runnable(const fs::path& path)
{
    return fs::is_regular_file(path) && test::can_execute(path);
}

class ExecutableSwap : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::write(exe, "old build");
        fs::permissions(exe, kProgram);
        // The backup name is already taken, so a swap has to replace what an earlier one left
        // there.
        test::write(previous, "stale leftover");
    }

    // Must stay above the two paths, whose initialisers use it.
    TempDir dir;
    std::filesystem::path exe = dir / "launcher";
    std::filesystem::path previous = dir / "launcher.exe.old";
};

TEST_F(ExecutableSwap, NewBuildTakesTheNameAndTheOldOneIsKept)
{
    test::write(dir / "new", "new build");
    fs::permissions(dir / "new", kProgram);
    ASSERT_TRUE(swap_in_new_build(exe, dir / "new", previous));
    EXPECT_EQ(test::read(exe), "new build");
    EXPECT_TRUE(runnable(exe));
    EXPECT_EQ(test::read(previous), "old build");
    EXPECT_TRUE(runnable(previous));
    // The new build is moved, not copied, so its first name is gone.
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

TEST_F(ExecutableSwap, AFailingLastStepLeavesTheOldBuildRunnableAtItsPath)
{
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*prepare)(const std::filesystem::path& new_build);
        bool missing;
    };
    const Case cases[] = {
        {"new build missing", [](const std::filesystem::path&) {}, true},
        {"new build is a folder",
         [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto new_build = dir / "new";
        // Clears what the row before left, such as the folder, so that each row starts from its
        // own state.
        std::filesystem::remove_all(new_build);
        c.prepare(new_build);
        auto swapped = swap_in_new_build(exe, new_build, previous);
        ASSERT_FALSE(swapped);
        // Only the missing file has its error number pinned; for a folder it is enough that the
        // swap fails.
        if (c.missing) {
            EXPECT_TRUE(is_missing(swapped.error().number));
        }
        EXPECT_EQ(test::read(exe), "old build");
        EXPECT_TRUE(runnable(exe));
    }
}

} // namespace
} // namespace orvane::platform
