#include "support/file_stamp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orvane::test {

FileStamp stamp_of(const std::filesystem::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {static_cast<std::uint64_t>(st.st_ino),
            st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

bool can_execute(const std::filesystem::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

} // namespace orvane::test
