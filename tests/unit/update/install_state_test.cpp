/*
 * Checks that the launcher's state survives a save and a load through .ovlauncher/state.json below
 * a game folder, and what happens when either step meets trouble. Saving goes through
 * state.json.tmp first, so several tests put an obstacle at that name and then load again to see
 * which state is in force. Loading reports no error: absent or damaged text reads as a default
 * LocalState. Saving does report one, and the tests compare its code.
 */
#include "update/install_state.hpp"

#include "support/host.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::TempDir;

const std::string kHash(64, 'b');

// The two file keys differ only in case and must stay separate entries. The first time is above
// 2^53, so a round trip through a double would change its last digits and fail the comparison.
LocalState sample()
{
    LocalState s;
    s.serial = 9;
    s.client_version = "1.0.7";
    s.game_exe = "Game.exe";
    s.files["Data/A.bin"] = Known{10, 1700000000123456789ULL, kHash};
    s.files["data/a.bin"] = Known{11, 0, ""};
    return s;
}

TEST(InstallState, SaveThenLoadRoundTrips)
{
    TempDir dir;
    ASSERT_TRUE(save_state(sample(), dir.path()));
    EXPECT_EQ(load_state(dir.path()), sample());
    EXPECT_FALSE(std::filesystem::exists(dir / ".ovlauncher" / "state.json.tmp"));
    const std::string text = test::read(dir / ".ovlauncher" / "state.json");
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find(' '), std::string::npos);
}

TEST(InstallState, WritesCompactJsonInMemberOrder)
{
    LocalState empty;
    // Unset optionals are written as null rather than left out, so the members and their order
    // stay the same for an empty state.
    EXPECT_EQ(state_text(empty), R"({"serial":0,"client_version":null,"game_exe":null,"files":{}})");
    LocalState one;
    one.serial = 3;
    one.client_version = "v\"1\"";
    one.files["a/b"] = Known{1, 2, kHash};
    EXPECT_EQ(state_text(one), R"({"serial":3,"client_version":"v\"1\"","game_exe":null,"files":{"a/b":{"size":1,"mtime":2,"sha256":")" +
                                   kHash + R"("}}})");
}

TEST(InstallState, DamageOfAnyKindGivesTheEmptyState)
{
    const std::string good = R"({"serial":2,"files":{"a":{"size":1,"mtime":2,"sha256":"x"}}})";
    const std::string damaged[] = {
        "",
        good.substr(0, good.size() / 2),
        R"({"serial":2,"files":{"a":{"size":1,"mtime":2}}})",
        R"({"serial":-2})",
        R"({"serial":2,"serial":3})",
        R"({"files":{"a":{"size":1,"mtime":2,"sha256":7}}})",
        good + "x",
    };
    // One bad entry discards the whole state, serial included; nothing is salvaged from the sound
    // part of the text.
    for (const auto& text : damaged) {
        TempDir dir;
        test::write(dir / ".ovlauncher" / "state.json", text);
        EXPECT_EQ(load_state(dir.path()), LocalState{}) << text;
    }
    TempDir none;
    EXPECT_EQ(load_state(none.path()), LocalState{});
}

TEST(InstallState, ToleratesExtraMembersArrayFormAndRepeatedKeys)
{
    TempDir dir;
    test::write(dir / ".ovlauncher" / "state.json",
                R"({"future":[1,2],"serial":4,"files":{"a":[1,2,"h1"],"a":{"size":5,"mtime":6,"sha256":"h2","x":0}},"game_exe":null})");
    // An entry in array form is read by position as size, mtime, sha256. For a repeated file key
    // the last one wins, so "a" ends as 5, 6, "h2", whereas a repeated top-level member counts as
    // damage.
    LocalState state = load_state(dir.path());
    EXPECT_EQ(state.serial, 4U);
    EXPECT_FALSE(state.client_version);
    ASSERT_EQ(state.files.size(), 1U);
    EXPECT_EQ(state.files.at("a"), (Known{5, 6, "h2"}));
}

TEST(InstallState, FailedSaveKeepsThePreviousState)
{
    TempDir dir;
    ASSERT_TRUE(save_state(sample(), dir.path()));
    // Placed after the first save, which has to succeed and leave the state that must survive.
    // Writes to the full device then fail before state.json is touched.
    if (!test::make_full_device(dir / ".ovlauncher" / "state.json.tmp")) {
        GTEST_SKIP() << "device nodes cannot be made here";
    }
    LocalState newer = sample();
    newer.serial = 10;
    auto saved = save_state(newer, dir.path());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code(), "disk_full");
    EXPECT_EQ(load_state(dir.path()), sample());

    // A game folder that cannot hold the state folder reports the system's error.
    test::write(dir / "file", "");
    EXPECT_EQ(save_state(sample(), dir / "file").error().code(), "io");
}

TEST(InstallState, LinksInTheStateFolderAreNeverFollowed)
{
    TempDir game;
    TempDir elsewhere;
    test::write(elsewhere / "victim", "precious");

    // A link at the temp name is dropped, not followed, and the save goes on.
    std::filesystem::create_directories(game / ".ovlauncher");
    if (!test::try_symlink(elsewhere / "victim", game / ".ovlauncher" / "state.json.tmp")) {
        GTEST_SKIP() << "this system does not let the test make symbolic links";
    }
    ASSERT_TRUE(save_state(sample(), game.path()));
    EXPECT_EQ(test::read(elsewhere / "victim"), "precious");
    EXPECT_EQ(load_state(game.path()), sample());

    // The state folder itself must be a real folder.
    TempDir other;
    ASSERT_TRUE(test::try_symlink(elsewhere.path(), other / ".ovlauncher"));
    auto saved = save_state(sample(), other.path());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code(), "io");
    // Nothing may have been written through the linked folder, neither the final file nor the
    // temporary one.
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "state.json"));
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "state.json.tmp"));
}

} // namespace
} // namespace orvane
