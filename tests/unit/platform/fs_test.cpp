#include "platform/fs.hpp"

#include "support/temp_dir.hpp"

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

} // namespace
} // namespace orvane::platform
