#include "platform/executable_swap.hpp"

#include "support/temp_dir.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orvane::platform {
namespace {

using test::TempDir;

bool runnable(const std::filesystem::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

class ExecutableSwap : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::write(exe, "old build");
        ::chmod(exe.c_str(), 0755);
        test::write(previous, "stale leftover");
    }

    TempDir dir;
    std::filesystem::path exe = dir / "launcher";
    std::filesystem::path previous = dir / "launcher.exe.old";
};

TEST_F(ExecutableSwap, NewBuildTakesTheNameAndTheOldOneIsKept)
{
    test::write(dir / "new", "new build");
    ::chmod((dir / "new").c_str(), 0755);
    ASSERT_TRUE(swap_in_new_build(exe, dir / "new", previous));
    EXPECT_EQ(test::read(exe), "new build");
    EXPECT_TRUE(runnable(exe));
    EXPECT_EQ(test::read(previous), "old build");
    EXPECT_TRUE(runnable(previous));
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

TEST_F(ExecutableSwap, AFailingLastStepLeavesTheOldBuildRunnableAtItsPath)
{
    struct Case {
        const char* what;
        void (*prepare)(const std::filesystem::path& new_build);
        int number;
    };
    const Case cases[] = {
        {"new build missing", [](const std::filesystem::path&) {}, ENOENT},
        {"new build is a folder",
         [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto new_build = dir / "new";
        std::filesystem::remove_all(new_build);
        c.prepare(new_build);
        auto swapped = swap_in_new_build(exe, new_build, previous);
        ASSERT_FALSE(swapped);
        EXPECT_EQ(swapped.error().number, c.number);
        EXPECT_EQ(test::read(exe), "old build");
        EXPECT_TRUE(runnable(exe));
    }
}

} // namespace
} // namespace orvane::platform
