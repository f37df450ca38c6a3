/*
 * Holds a file on POSIX through an open read-only descriptor, kept in m_handle with -1 for none.
 */
#include "support/file_hold.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace orvane::test {

FileHold::FileHold(const std::filesystem::path& path)
{
    m_handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(m_handle, 0) << "cannot hold " << path;
}

void FileHold::let_go() noexcept
{
    // Swapping in -1 makes a second call harmless: after a timed release the destructor calls this
    // again, and the descriptor number may be reused by then.
    const auto fd = std::exchange(m_handle, -1);
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
    }
}

bool holding_blocks_changes()
{
    return false;
}

bool names_ignore_case()
{
    return false;
}

void make_read_only(const std::filesystem::path& path)
{
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0) << path;
}

} // namespace orvane::test
