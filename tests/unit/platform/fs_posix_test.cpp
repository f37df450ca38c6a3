/*
 * Exercises the file functions on a real POSIX file system and checks the errno values they pass
 * on. The cases cover replacing and writing files, metadata with nanosecond times, access through
 * an open folder, and removing and creating entries. Failures come from real conditions, such as a
 * folder in the way or a full device, rather than from mocks.
 */
#include "platform/fs.hpp"

#include "support/temp_dir.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orvane::platform {
namespace {

using test::TempDir;

TEST(Fs, FailedReplaceKeepsTheOldFileAndReportsTheErrorNumber)
{
    TempDir dir;
    test::write(dir / "target", "old");
    // The temp name is a folder, so it cannot be opened for writing.
    std::filesystem::create_directory(dir / "busy.tmp");
    auto result = replace_file(dir / "target", dir / "busy.tmp", "new", Durability::flushed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().number, EISDIR);
    EXPECT_EQ(test::read(dir / "target"), "old");

    // The parent folder does not exist and is not created on the way, so the open fails with
    // ENOENT.
    auto missing = replace_file(dir / "no" / "target", dir / "no" / "target.tmp", "x", Durability::buffered);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().number, ENOENT);
}

TEST(Fs, FullDeviceReportsNoSpace)
{
    // On Linux this device can be opened but every write to it fails with ENOSPC, so the error
    // comes from writing and not from opening.
    auto result = write_file("/dev/full", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().number, ENOSPC);
}

TEST(Fs, FileInfoReadsSizeKindAndNanosecondTimes)
{
    TempDir dir;
    test::write(dir / "f", "12345");
    // The pair is access time, then modification time; UTIME_OMIT leaves the first alone.
    // 1700000000 s and 123456789 ns must come back joined as 1700000000123456789, with no digits
    // lost.
    const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    auto info = file_info(dir / "f");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->regular);
    EXPECT_FALSE(info->directory);
    EXPECT_EQ(info->size, 5U);
    EXPECT_EQ(info->mtime_ns, 1700000000123456789ULL);

    // Links are followed: the time is that of the target set above, not that of the link made just
    // now.
    std::filesystem::create_symlink(dir / "f", dir / "link");
    auto through_link = file_info(dir / "link");
    ASSERT_TRUE(through_link);
    EXPECT_TRUE(through_link->regular);
    EXPECT_EQ(through_link->mtime_ns, info->mtime_ns);

    auto folder = file_info(dir.path());
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->directory);
    EXPECT_FALSE(folder->regular);

    EXPECT_EQ(file_info(dir / "missing").error().number, ENOENT);
}

/// The scan reads metadata through an open game folder: it must see exactly what
/// `file_info` of the joined path sees, and never step outside the folder.
TEST(Fs, OpenFolderReadsTheSameMetadataAsTheJoinedPath)
{
    TempDir dir;
    test::write(dir / "game" / "a" / "b.bin", "12345");
    test::write(dir / "outside", "x");
    std::filesystem::create_symlink(dir / "game" / "a" / "b.bin", dir / "game" / "link");
    auto folder = Folder::open(dir / "game");
    ASSERT_TRUE(folder);

    // A nested file, a link and a folder, so that each kind is compared on both routes.
    for (const char* name : {"a/b.bin", "link", "a"}) {
        auto through_folder = folder->file_info(name);
        auto joined = file_info(dir / "game" / name);
        ASSERT_TRUE(through_folder) << name;
        ASSERT_TRUE(joined) << name;
        EXPECT_EQ(through_folder->regular, joined->regular) << name;
        EXPECT_EQ(through_folder->directory, joined->directory) << name;
        EXPECT_EQ(through_folder->size, joined->size) << name;
        EXPECT_EQ(through_folder->mtime_ns, joined->mtime_ns) << name;
    }
    EXPECT_EQ(folder->file_info("a/missing").error().number, ENOENT);
    // The file exists, so only the rule on absolute paths can refuse it. The POSIX *at calls
    // ignore the folder descriptor for such a path and would otherwise reach it.
    EXPECT_FALSE(folder->file_info((dir / "outside").c_str()))
        << "an absolute path is not below the folder";
    // An empty name is an error and does not stand for the folder itself.
    EXPECT_FALSE(folder->file_info(""));
    EXPECT_EQ(Folder::open(dir / "outside").error().number, ENOTDIR);

    // Files open the same way, for reading.
    for (const char* name : {"a/b.bin", "link"}) {
        auto file = folder->open_file(name);
        ASSERT_TRUE(file) << name;
        // Larger than the file, so the count read is the file's length and not the buffer's.
        std::byte bytes[16];
        EXPECT_EQ(file->read(bytes), 5U) << name;
    }
    EXPECT_EQ(folder->open_file("a/missing").error().number, ENOENT);
    EXPECT_FALSE(folder->open_file((dir / "outside").c_str())) << "an absolute path is not below the folder";
}

TEST(Fs, TimesBefore1970ReadAsZero)
{
    TempDir dir;
    test::write(dir / "old", "");
    // One day before 1970 plus 500 ns. The total is negative, and in an unsigned count it would
    // wrap to a time far in the future instead of reading as 0.
    const timespec times[2] = {{0, UTIME_OMIT}, {-86400, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old").c_str(), times, 0), 0);
    EXPECT_EQ(file_info(dir / "old")->mtime_ns, 0U);
}

TEST(Fs, MissingNamesAndFilesInTheWayGiveTheirErrorNumbers)
{
    TempDir dir;
    // Removing a name that is not there is reported as an error, so callers that do not mind have
    // to check for ENOENT.
    EXPECT_EQ(remove_file(dir / "a").error().number, ENOENT);
    test::write(dir / "file", "");
    // A regular file stands where a parent folder is needed, which gives ENOTDIR rather than
    // ENOENT.
    EXPECT_EQ(create_dirs(dir / "file" / "sub").error().number, ENOTDIR);
}

} // namespace
} // namespace orvane::platform
