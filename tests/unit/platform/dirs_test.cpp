/*
 * Checks that current_exe gives an absolute path; renaming the test program breaks the expected
 * stem.
 */
#include "platform/dirs.hpp"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

TEST(Dirs, CurrentExeIsThisTestProgram)
{
    auto exe = current_exe();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->stem(), "test_platform");
    EXPECT_TRUE(exe->is_absolute());
}

} // namespace
} // namespace orvane::platform
