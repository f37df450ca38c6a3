/*
 * Reads and sets file identity and times through stat and utimensat, both of which follow symbolic
 * links.
 */
#include "support/file_stamp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orvane::test {

FileStamp stamp_of(const std::filesystem::path& path)
{
    // Zeroed first, so a failed stat yields the zero stamp.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {static_cast<std::uint64_t>(st.st_ino),
            st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

void set_mtime_ns(const std::filesystem::path& path, std::uint64_t ns)
{
    // The first entry is the access time, which UTIME_OMIT leaves alone. For the second,
    // 1500000000 ns splits into 1 s and 500000000 ns.
    const timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

bool can_execute(const std::filesystem::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

bool files_carry_execute_rights()
{
    return true;
}

} // namespace orvane::test
