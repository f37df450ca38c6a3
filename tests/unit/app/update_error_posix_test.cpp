// Error sorting of real POSIX failures: /dev/full, and a folder without write permission
// seen from an unprivileged child.
#include "app/update_error.hpp"

#include "platform/fs.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orvane {
namespace {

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
