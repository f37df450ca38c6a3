/*
 * Starts a real shell script through play() and reads back what that script saw: its arguments,
 * folder, environment and process ids. The fixture points the settings at a game folder inside a
 * temp directory, and the script learns its output path from an inherited environment variable.
 * The started process is no child of the test, so report() polls for the output file instead of
 * waiting on a process. Other tests check which launches play() refuses and which error code a
 * failed start answers.
 */
#include "settings/game_launch.hpp"

#include "app/app.hpp"
#include "support/temp_dir.hpp"

#include <cerrno>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

/// A stand-in for the game: writes what it was started with, then ends.
constexpr std::string_view kFakeGame = R"sh(#!/bin/sh
out="$ORVANE_FAKE_GAME_OUT"
{
  for a in "$0" "$@"; do printf 'arg=%s\n' "$a"; done
  printf 'cwd=%s\n' "$(pwd -P)"
  printf 'mark=%s\n' "$ORVANE_FAKE_GAME_MARK"
  printf 'sid=%s\n' "$(cut -d' ' -f6 /proc/$$/stat)"
  printf 'pid=%s\n' "$$"
  printf 'ppid=%s\n' "$PPID"
} > "$out.tmp" && mv "$out.tmp" "$out"
)sh";

class Play : public ::testing::Test {
protected:
    // Declared first because game, out and app are initialized from it in declaration order; it is
    // also destroyed last, after app.
    TempDir dir;
    std::filesystem::path game = dir / "game";
    std::filesystem::path out = dir / "started.txt";
    App app{dir / "data", Endpoints{}, Settings{}};

    Play()
    {
        app.with_settings([&](Settings& s) { s.game_dir = game; });
        app.can_play = true;
        ::setenv("ORVANE_FAKE_GAME_OUT", out.c_str(), 1);
        ::setenv("ORVANE_FAKE_GAME_MARK", "inherited", 1);
    }

    void install(const std::string& relative, std::string_view content, std::filesystem::perms mode)
    {
        test::write(game / relative, content);
        std::filesystem::permissions(game / relative, mode);
    }

    /// What the fake game wrote, once it has written it.
    std::vector<std::string> report()
    {
        // Waits up to 500 times 20 ms, about 10 seconds. The script writes to a .tmp name and then
        // renames it, so a file that exists is complete.
        for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        std::vector<std::string> lines;
        std::istringstream in(test::read(out));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        // A second launch in the same test must not be answered with the first one's file.
        std::filesystem::remove(out);
        return lines;
    }
};

constexpr auto kExecutable = std::filesystem::perms::owner_all | std::filesystem::perms::group_read;

TEST_F(Play, StartsTheGameDetachedWithOneArgumentInItsFolder)
{
    install("Game_x64_win.exe", kFakeGame, kExecutable);
    ASSERT_TRUE(play(app));
    auto lines = report();
    // Two arg lines ($0 and the single argument) plus cwd, mark, sid, pid and ppid make seven; one
    // more argument would shift the indexes below.
    ASSERT_EQ(lines.size(), 7U);
    EXPECT_EQ(lines[0], "arg=" + (game / "Game_x64_win.exe").string());
    EXPECT_EQ(lines[1], "arg=--from-launcher");
    // The script prints pwd -P, which resolves symlinks, so the expected path is made canonical
    // too.
    EXPECT_EQ(lines[2], "cwd=" + std::filesystem::canonical(game).string());
    EXPECT_EQ(lines[3], "mark=inherited");
    // Its own session, and not a child of ours.
    EXPECT_EQ(lines[4].substr(4), lines[5].substr(4));
    EXPECT_NE(lines[6], "ppid=" + std::to_string(::getpid()));
    // Nothing left for us to reap.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // ECHILD means there is no child at all; one still running would make waitpid return 0.
    EXPECT_EQ(errno, ECHILD);

    // The executable the last run named, below the game folder.
    install("bin/Game Client.sh", kFakeGame, kExecutable);
    app.set_game_exe("bin/Game Client.sh");
    ASSERT_TRUE(play(app));
    lines = report();
    ASSERT_EQ(lines.size(), 7U);
    EXPECT_EQ(lines[0], "arg=" + (game / "bin" / "Game Client.sh").string());
    EXPECT_EQ(lines[2], "cwd=" + std::filesystem::canonical(game).string());
}

TEST_F(Play, IsNotReadyBeforeAPlayableRunOrDuringOne)
{
    install("Game_x64_win.exe", kFakeGame, kExecutable);
    struct Case {
        bool updating;
        bool can_play;
    };
    // The combination left out, playable and not updating, is the one that starts the game.
    for (const Case c : {Case{false, false}, Case{true, true}, Case{true, false}}) {
        app.updating = c.updating;
        app.can_play = c.can_play;
        auto result = play(app);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), UpdateError::busy("not ready"));
    }
    // A game started by mistake would write its file a little later, so its absence counts only
    // after a pause.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(Play, RefusesAnExecutableNameThatLeavesTheFolder)
{
    // This script is runnable and really exists, so "../evil.sh" would start it if the name check
    // let it through.
    test::write(dir / "evil.sh", kFakeGame);
    std::filesystem::permissions(dir / "evil.sh", kExecutable);
    for (const char* name : {"../evil.sh", "bin/../../evil.sh", "/bin/sh", "bin\\x.exe", "C:/x.exe",
                             "CON.exe", "bin//x", ""}) {
        app.set_game_exe(name);
        auto result = play(app);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), UpdateError::invalid("game exe")) << name;
    }
}

TEST_F(Play, AnswersTheSystemErrorWhenTheGameCannotStart)
{
    install("plain.exe", "not a program\n", kExecutable);
    install("locked.exe", kFakeGame, std::filesystem::perms::none);
    std::filesystem::create_directories(game / "folder.exe");
    struct Case {
        const char* exe;
        const char* code;
    };
    // A missing file and an executable one without a program format both answer "io". The system
    // refuses to execute a folder or a file without execute rights, which gives "denied";
    // locked.exe has no read right either, unlike the downloaded game in the last test, which
    // play() makes executable.
    const Case cases[] = {
        {"missing.exe", "io"},
        {"plain.exe", "io"},
        {"locked.exe", "denied"},
        {"folder.exe", "denied"},
    };
    for (const auto& c : cases) {
        app.set_game_exe(c.exe);
        auto result = play(app);
        ASSERT_FALSE(result) << c.exe;
        EXPECT_EQ(result.error().code(), c.code) << c.exe << ": " << result.error().detail();
        EXPECT_TRUE(app.can_play); // the launcher stays as it was
    }
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

/// Releases carry no file modes: the game as downloaded is only readable, and Play
/// still starts it.
TEST_F(Play, StartsAGameInstalledWithoutExecuteRights)
{
    install("bin/game.exe", kFakeGame, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
    app.set_game_exe("bin/game.exe");
    ASSERT_TRUE(play(app));
    EXPECT_TRUE((std::filesystem::status(game / "bin/game.exe").permissions() & std::filesystem::perms::owner_exec) !=
                std::filesystem::perms::none);
}

} // namespace
} // namespace orvane
