#include "update/disk_space.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::TempDir;

FileEntry entry(std::string path, std::uint64_t size,
                std::optional<std::uint64_t> gz = std::nullopt)
{
    return FileEntry{std::move(path), std::string(64, 'a'), size, gz};
}

TEST(DiskSpace, NeedsWhatTheRunAddsAndRoomForTheLargestObjectsInFlight)
{
    TempDir game;
    test::write(game / "old.bin", std::string(3000, 'o'));
    const std::vector<FileEntry> fetch = {
        entry("old.bin", 1000),    // shrinks a 3,000-byte file
        entry("a.bin", 500),       //
        entry("b.bin", 2000, 800), // compressed: part and ok side by side
        entry("c.bin", 100),       //
    };
    // Added: 3,600 written - 3,000 replaced = 600.
    // Peaks: old.bin 1000+1000+3000 = 5000, b.bin 800+2000 = 2800, a.bin 1000, c.bin 200.
    EXPECT_EQ(space_needed(game.path(), fetch, 6), 600U + 5000 + 2800 + 1000 + 200);
    EXPECT_EQ(space_needed(game.path(), fetch, 2), 600U + 5000 + 2800);
    // Replacing only larger files adds nothing, but the objects in flight still need room.
    EXPECT_EQ(space_needed(game.path(), {fetch[0]}, 6), 5000U);

    EXPECT_TRUE(check_free_space(7800, 7800));
    EXPECT_TRUE(check_free_space(7800, std::nullopt)) << "unknown free space lets the run go on";
    auto full = check_free_space(7801, 7800);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code(), "disk_full");
    EXPECT_EQ(full.error().detail(), "not enough free space: 7801 bytes needed, 7800 bytes free");

    // A game folder that does not exist yet is measured on its nearest existing parent.
    EXPECT_TRUE(free_space_for(game / "not" / "yet"));
}

} // namespace
} // namespace orvane
