// Starting a game on Windows: a game whose manifest asks for administrator rights goes
// through the shell, which shows the player Windows' consent prompt. Wine runs every
// program with all rights and never answers ERROR_ELEVATION_REQUIRED, so the choice of
// way is checked with stand-in starters, and the shell's way itself with a real program.
#include "platform/dirs.hpp"
#include "platform/windows/command_line.hpp"

#include "support/temp_dir.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

#include <shellapi.h>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

// Set only around the real shell start below; its value is the path of the file the child must
// write.
constexpr const wchar_t* kChildVariable = L"ORVANE_SHELL_CHILD";

// One recorded start; the program path carries a prefix naming the starter that received it.
struct Call {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path working_dir;
};

// The fakes are free functions, so what they record and what they answer lives in globals that
// each row must reset.
std::vector<Call> g_calls;
unsigned long g_create_answer = 0;

unsigned long fake_create(const std::filesystem::path& program, std::span<const std::string> args,
                          unsigned long, const std::filesystem::path& working_dir)
{
    g_calls.push_back({"create:" + program.string(), {args.begin(), args.end()}, working_dir});
    return g_create_answer;
}

unsigned long fake_shell(const std::filesystem::path& program, std::span<const std::string> args,
                         const std::filesystem::path& working_dir)
{
    // The fake shell always reports success, so a 0 after a refused create can only be the shell's
    // answer.
    g_calls.push_back({"shell:" + program.string(), {args.begin(), args.end()}, working_dir});
    return 0;
}

TEST(StartGameWindows, OnlyAGameAskingForElevationGoesThroughTheShell)
{
    const std::vector<std::string> args{"--from-launcher"};
    const win::Starters fakes{&fake_create, &fake_shell};
    struct Row {
        unsigned long create_answer;
        unsigned long result;
        std::size_t calls;
    };
    // Only kElevationRequired leads to a second call, and the result is then the shell's. Other
    // errors, access denied included, come back unchanged after one call, so no consent prompt
    // would appear for them.
    for (const Row row : {Row{0, 0, 1}, Row{win::kElevationRequired, 0, 2},
                          Row{ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND, 1},
                          Row{ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, 1}}) {
        g_calls.clear();
        g_create_answer = row.create_answer;
        EXPECT_EQ(win::start_detached_with(fakes, "C:\\Game\\game.exe", args, "C:\\Game"),
                  row.result);
        ASSERT_EQ(g_calls.size(), row.calls) << row.create_answer;
        EXPECT_EQ(g_calls[0].program, "create:C:\\Game\\game.exe");
        if (row.calls == 2) {
            // The same program, arguments and folder, the second time through the shell.
            EXPECT_EQ(g_calls[1].program, "shell:C:\\Game\\game.exe");
            EXPECT_EQ(g_calls[1].args, args);
            EXPECT_EQ(g_calls[1].working_dir, "C:\\Game");
        }
    }
}

/// Started through the shell by the test below: writes its arguments and folder.
TEST(StartGameWindows, Child)
{
    wchar_t out[MAX_PATH];
    // A return of 0 means the variable is not set, which is the case in an ordinary run of the
    // whole suite.
    if (::GetEnvironmentVariableW(kChildVariable, out, MAX_PATH) == 0) {
        GTEST_SKIP() << "runs only as the child of the test below";
    }
    int count = 0;
    wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    ASSERT_NE(words, nullptr);
    std::wstring text;
    // Word 0 is the program itself; the parent compares only what it passed.
    for (int i = 1; i < count; ++i) {
        text += std::wstring(L"arg=") + words[i] + L"\n";
    }
    ::LocalFree(words);
    wchar_t cwd[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, cwd);
    text += std::wstring(L"cwd=") + cwd + L"\n";
    const std::filesystem::path path(out);
    // The text is turned from UTF-16 into UTF-8, so the parent can compare it byte for byte with
    // its own arguments.
    const std::u8string utf8 = std::filesystem::path(text).u8string();
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // out before the rename.
    std::ofstream(std::filesystem::path(path.native() + L".tmp"), std::ios::binary)
        .write(reinterpret_cast<const char*>(utf8.data()), static_cast<std::streamsize>(utf8.size()));
    // The parent waits for the final name to exist; renaming a finished file means it never reads
    // half of one.
    std::filesystem::rename(path.native() + L".tmp", path);
}

TEST(StartGameWindows, TheShellStartsTheProgramWithItsArgumentsInItsFolder)
{
    test::TempDir dir;
    const auto self = current_exe();
    ASSERT_TRUE(self);
    const std::filesystem::path out = dir / "started.txt";
    const std::filesystem::path folder = dir / "Game Folder";
    std::filesystem::create_directories(folder);
    // The filter makes the started copy run only the Child test. The rest are hard cases for
    // quoting: a space, a quote, a trailing backslash and letters outside ASCII.
    const std::vector<std::string> args{"--gtest_filter=StartGameWindows.Child", "two words",
                                        "quote\"d", "trailing\\", "\xc3\xa9t\xc3\xa9"};
    // The variable goes into this process's environment for the child to inherit, and is cleared
    // right after the start.
    ASSERT_TRUE(::SetEnvironmentVariableW(kChildVariable, out.c_str()));
    const unsigned long error = win::start_through_shell(*self, args, folder);
    ::SetEnvironmentVariableW(kChildVariable, nullptr);
    ASSERT_EQ(error, 0UL);
    // The start does not wait for the child, so its file is polled for at most 1500 * 20 ms, or 30
    // seconds.
    for (int i = 0; i < 1500 && !std::filesystem::exists(out); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    // Built in the order the child writes: every argument, the filter included, then the folder.
    std::string expected;
    for (const std::string& arg : args) {
        expected += "arg=" + arg + "\n";
    }
    expected += "cwd=" +
                std::string(reinterpret_cast<const char*>(
                    std::filesystem::weakly_canonical(folder).u8string().c_str())) +
                "\n";
    EXPECT_EQ(test::read(out), expected);
}

} // namespace
} // namespace orvane::platform
