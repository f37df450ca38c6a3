/*
 * Checks what a crash leaves behind: a report appended to `crash.log` and a message box, replaced
 * here by a counter. The fixture points the per-user folder at a temp folder and installs the hook
 * before each test, so the whole log can be compared. A fault on a worker thread is reported and
 * then thrown; on the main thread it ends the process, so those cases run in child processes whose
 * reports the parent reads from the shared log file.
 */
#include "shell/crash_hook.hpp"

#include "app/fault.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace orvane {
namespace {

// Globals because `count_box` is a plain function with no access to the fixture; SetUp clears
// them.
int g_boxes = 0;
std::string g_last_box;
void count_box(std::string_view text)
{
    ++g_boxes;
    g_last_box = text;
}

[[noreturn]] void throw_logic_error() { throw std::logic_error("nobody caught this"); }
// The exception cannot leave a noexcept function, so the runtime calls std::terminate, and the
// hook must report from there.
void escape_through_noexcept() noexcept { throw_logic_error(); }

/// Points the per-user folder at a fresh temp folder for one test.
class CrashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
        g_boxes = 0;
        g_last_box.clear();
        install_crash_hook({.box = &count_box});
    }
    std::string log() const { return test::read(m_dir / "config/orvane.launcher/crash.log"); }

    test::TempDir m_dir;
};

TEST(CrashReport, HasTheVersionTheSiteAndTheMessage)
{
    EXPECT_EQ(crash_report({"src/update/scan.cpp", 12, 7}, "index out of range"),
              "v1.1.0 panicked at src/update/scan.cpp:12:7:\nindex out of range\n");
    EXPECT_EQ(crash_report({"src/a.cpp", 1, 2}, "first\nsecond"), "v1.1.0 panicked at src/a.cpp:1:2:\nfirst\nsecond\n");
    // A failure without a text message ends after the site.
    EXPECT_EQ(crash_report(kUnknownSite, std::nullopt), "v1.1.0 panicked at <unknown>:0:0:\n\n");
}

TEST(CrashReport, MessageNamesTheFolderOfCrashLog)
{
    EXPECT_EQ(crash_message("/home/ana/.config/orvane.launcher"),
              "El launcher se cerró por un error inesperado.\n"
              "The launcher stopped after an unexpected error.\n"
              "\n"
              "Volvé a abrirlo. Si se repite, mandanos el archivo crash.log de /home/ana/.config/orvane.launcher.");
}

TEST_F(CrashTest, ReportsAppendInOrderAndEachShowsTheBox)
{
    report_crash({"src/a.cpp", 1, 1}, "first");
    report_crash({"src/b.cpp", 2, 2}, "Failed to setup app: no folder");
    EXPECT_EQ(log(), "v1.1.0 panicked at src/a.cpp:1:1:\nfirst\n"
                     "v1.1.0 panicked at src/b.cpp:2:2:\nFailed to setup app: no folder\n");
    EXPECT_EQ(g_boxes, 2);
    EXPECT_EQ(g_last_box, crash_message((m_dir / "config/orvane.launcher").string()));
}

TEST_F(CrashTest, FaultOnAWorkerReportsItsSourceAndThrows)
{
    // Taken here and passed on, so the expected line and column come from the same object instead
    // of being written by hand.
    const auto here = std::source_location::current();
    std::thread worker([&] {
        try {
            // The catch has to sit inside the thread: an exception leaving its function would end
            // the process.
            fault("state out of step", here);
        } catch (const FaultRaised& e) {
            EXPECT_STREQ(e.what(), "state out of step");
        }
    });
    // Joined before the log and `g_boxes` are read, since the worker changes both without a lock.
    worker.join();
    EXPECT_EQ(log(), "v1.1.0 panicked at tests/unit/shell/crash_hook_test.cpp:" + std::to_string(here.line()) +
                         ":" + std::to_string(here.column()) + ":\nstate out of step\n");
    EXPECT_EQ(g_boxes, 1);
}

TEST_F(CrashTest, AnUnwritableFolderLosesTheReportButNotTheBox)
{
    // As an unprivileged user, a home folder that does not exist cannot be created.
    const int boxes = test::run_unprivileged([] {
        ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("HOME", "/nonexistent/orvane-test", 1);
        // The count leaves as the return value, so the check below does not depend on which
        // process ran the body.
        g_boxes = 0;
        report_crash({"src/a.cpp", 1, 1}, "lost");
        return g_boxes;
    });
    EXPECT_EQ(boxes, 1);
}

using CrashDeathTest = CrashTest;

// GoogleTest runs suites whose names end in `DeathTest` ahead of the others, which is what the
// alias is for.
TEST_F(CrashDeathTest, FailuresOnTheMainThreadEndTheProcessAfterTheReport)
{
    // The statement runs in a child process: counters it changes are lost to the parent, but the
    // log it writes stays.
    EXPECT_EXIT(
        {
            install_crash_hook({.box = &count_box});
            fault("main thread fault");
        },
        ::testing::ExitedWithCode(kCrashExitCode), "");
    EXPECT_EXIT(
        {
            install_crash_hook({.box = &count_box});
            escape_through_noexcept();
        },
        ::testing::ExitedWithCode(kCrashExitCode), "");
    // After the report the process must still die of the signal itself, not exit with the crash
    // code.
    EXPECT_EXIT(
        {
            install_crash_hook({.box = &count_box, .fatal_signals = true});
            std::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    // The children ran one after another, so their reports stand in that order. The line and
    // column of the first fault are left out of the comparison.
    const std::string text = log();
    EXPECT_TRUE(text.starts_with("v1.1.0 panicked at tests/unit/shell/crash_hook_test.cpp:")) << text;
    EXPECT_NE(text.find(":\nmain thread fault\n"
                        "v1.1.0 panicked at <unknown>:0:0:\nnobody caught this\n"
                        "v1.1.0 panicked at <signal>:0:0:\nSIGSEGV: invalid memory reference\n"),
              std::string::npos)
        << text;
}

} // namespace
} // namespace orvane
