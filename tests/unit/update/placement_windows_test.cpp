/*
 * Checks installation over a file that another handle keeps open, once held past the last retry
 * and once released in time. Each test builds a staged file and an old target in its own temporary
 * folder, opens the target, and calls install_file with short pauses to keep the run quick.
 */
#include "update/placement.hpp"

#include "base/crypto.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <windows.h>

// The running game keeps its files open without FILE_SHARE_DELETE, so Windows refuses
// to replace them: placement retries and, when the game does not let go, says so.
namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

FileEntry entry_for(std::string path, std::string_view content)
{
    return FileEntry{std::move(path), crypto::sha256_hex(content), content.size(), std::nullopt};
}

// Other openers may read but not write or delete. The caller must close the handle; failure gives
// INVALID_HANDLE_VALUE, not null.
HANDLE hold_like_the_game(const std::filesystem::path& path)
{
    return ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

struct Game {
    TempDir dir;
    // Both paths are built from dir, so dir must stay declared above them: members are initialised
    // in declaration order.
    std::filesystem::path source = dir / "staging" / "game.exe.ok";
    std::filesystem::path target = dir / "game" / "bin" / "game.exe";
    FileEntry entry = entry_for("bin/game.exe", "new");

    Game()
    {
        test::write(source, "new");
        test::write(target, "old");
    }
};

TEST(InstallFileWindows, AFileTheGameHoldsEndsAsGameRunningAfterTheRetries)
{
    Game game;
    HANDLE held = hold_like_the_game(game.target);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto started = std::chrono::steady_clock::now();
    // Five retries of 20 ms give the 100 ms lower bound checked below.
    auto result = install_file(game.source, game.target, game.entry, RenameRetry{5, 20ms});
    const auto waited = std::chrono::steady_clock::now() - started;
    ::CloseHandle(held);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), UpdateError::game_running("bin/game.exe"));
    EXPECT_GE(waited, 100ms) << "every retry waited its pause";
    EXPECT_EQ(test::read(game.target), "old");
    EXPECT_FALSE(std::filesystem::exists(game.source))
        << "the file that was to replace it is deleted";
}

TEST(InstallFileWindows, AFileReleasedBeforeTheLastRetryIsReplaced)
{
    Game game;
    HANDLE held = hold_like_the_game(game.target);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The release comes after 150 ms, well within the 24 x 50 ms = 1200 ms that the retries cover.
    std::thread game_exits([held] {
        std::this_thread::sleep_for(150ms);
        ::CloseHandle(held);
    });
    auto result = install_file(game.source, game.target, game.entry, RenameRetry{24, 50ms});
    // Joined before the assertion, since a failed ASSERT returns at once and destroying a joinable
    // thread ends the process.
    game_exits.join();
    ASSERT_TRUE(result) << result.error().code();
    EXPECT_EQ(test::read(game.target), "new");
    EXPECT_EQ(result->size, 3U);
    EXPECT_EQ(result->mtime, platform::file_info(game.target)->mtime_ns);
}

} // namespace
} // namespace orvane
