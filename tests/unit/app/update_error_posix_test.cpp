// Error sorting of real POSIX failures: /dev/full, and a folder without write permission
// seen from an unprivileged child.
#include "app/update_error.hpp"

#include "platform/fs.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orvane {
namespace {

/// errno values, sorted and described as the C library describes them.
TEST(UpdateError, SortsErrnoValues)
{
    const struct {
        UpdateError error;
        std::string_view code;
        std::string detail;
    } table[] = {
        {UpdateError::io(SysError::from_number(ENOSPC)), "disk_full",
         "No space left on device (os error 28)"},
        {UpdateError::io(SysError::from_number(EDQUOT)), "disk_full",
         "Disk quota exceeded (os error 122)"},
        {UpdateError::io(SysError::from_number(EACCES)), "denied",
         "Permission denied (os error 13)"},
        {UpdateError::io(SysError::from_number(EPERM)), "denied",
         "Operation not permitted (os error 1)"},
        {UpdateError::io(SysError::from_number(ENOENT)), "io",
         "No such file or directory (os error 2)"},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.error.code(), row.code) << row.detail;
        EXPECT_EQ(row.error.detail(), row.detail);
    }
}

/// Real failures, sorted by what the system said.
TEST(UpdateError, SortsRealSystemFailures)
{
    auto full = lift(platform::write_file("/dev/full", "x"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code(), "disk_full");

    test::TempDir dir;
    auto missing = lift(platform::write_file(dir / "no" / "such" / "file", "x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "io");

    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::filesystem::create_directory(dir / "locked");
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0555), 0);
    const int denied = test::run_unprivileged([&] {
        auto result = lift(platform::write_file(dir / "locked" / "f", "x"));
        return !result && result.error().code() == "denied" ? 0 : 1;
    });
    EXPECT_EQ(denied, 0);
}

} // namespace
} // namespace orvane
