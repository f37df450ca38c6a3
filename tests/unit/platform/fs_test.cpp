#include "platform/fs.hpp"

#include "support/temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

using test::TempDir;

TEST(Fs, ReplaceFileSwapsContentAndLeavesNoTemp)
{
    TempDir dir;
    test::write(dir / "target", "old");
    for (auto durability : {Durability::buffered, Durability::flushed}) {
        ASSERT_TRUE(replace_file(dir / "target", dir / "target.tmp", "new", durability));
        EXPECT_EQ(test::read(dir / "target"), "new");
        EXPECT_FALSE(std::filesystem::exists(dir / "target.tmp"));
    }
}

TEST(Fs, FolderAndCopyOperations)
{
    TempDir dir;
    ASSERT_TRUE(create_dirs(dir / "a" / "b" / "c"));
    ASSERT_TRUE(create_dirs(dir / "a" / "b" / "c"));
    test::write(dir / "a" / "b" / "c" / "f", "data");
    ASSERT_TRUE(copy_over(dir / "a" / "b" / "c" / "f", dir / "copy"));
    EXPECT_EQ(test::read(dir / "copy"), "data");
    ASSERT_TRUE(append_file(dir / "copy", "+more"));
    EXPECT_EQ(*read_file(dir / "copy"), "data+more");
    ASSERT_TRUE(rename_replace(dir / "copy", dir / "a" / "moved"));
    EXPECT_FALSE(std::filesystem::exists(dir / "copy"));
    ASSERT_TRUE(remove_tree(dir / "a"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_TRUE(remove_tree(dir / "a"));
    EXPECT_FALSE(remove_file(dir / "a"));
    // A path through a regular file cannot become a folder.
    test::write(dir / "file", "");
    EXPECT_FALSE(create_dirs(dir / "file" / "sub"));
}

TEST(Fs, ReadsLargeFilesWhole)
{
    TempDir dir;
    std::string big(300000, 'x');
    big[299999] = 'y';
    test::write(dir / "big", big);
    EXPECT_EQ(*read_file(dir / "big"), big);
}

/// Mappings carry large files through the patch decoder: written through one, a file
/// reads back through another, and empty files map to nothing.
TEST(Fs, MappedFilesWriteAndReadWholeFiles)
{
    TempDir dir;
    auto out = MappedFile::create(dir / "made", 300000);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->writable().size(), 300000U);
    std::fill(out->writable().begin(), out->writable().end(), std::byte{'m'});
    out->writable()[299999] = std::byte{'z'};
    ASSERT_TRUE(out->flush_to_device());
    ASSERT_TRUE(out->close());
    EXPECT_EQ(test::read(dir / "made"), std::string(299999, 'm') + "z");

    auto in = MappedFile::open_read(dir / "made");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->bytes().size(), 300000U);
    EXPECT_TRUE(in->writable().empty()) << "a mapping for reading cannot be written";

    test::write(dir / "empty", "");
    auto empty = MappedFile::open_read(dir / "empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->bytes().empty());

    auto missing = MappedFile::open_read(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_missing(missing.error().number));
}

} // namespace
} // namespace orvane::platform
