// The real window under a virtual X display: what a player sees and does.
#include "e2e/virtual_display.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <cstring>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::EnvChanges;
using test::VirtualDisplay;

constexpr const char* kLauncher = ORVANE_TEST_LAUNCHER;
constexpr const char* kTestLauncher = ORVANE_TEST_E2E_LAUNCHER;
constexpr auto kStart = std::chrono::seconds(30);

/// One user's world: a display and private XDG folders, as on a fresh account.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir((m_home / "runtime").c_str(), 0700);
    }

    EnvChanges env(const std::string& scenario = "stay") const
    {
        EnvChanges changes = test::launcher_env(m_display, m_home.path());
        changes["ORVANE_E2E_SCENARIO"] = scenario;
        return changes;
    }

    test::RunResult x(std::vector<std::string> argv) const
    {
        return test::run(argv, {{"DISPLAY", m_display.name()}});
    }

    /// Ids of the windows titled "Taldrenor", the visible ones only when asked.
    [[nodiscard]] std::vector<std::string> windows(bool visible_only) const
    {
        std::vector<std::string> argv{"/usr/bin/xdotool", "search"};
        if (visible_only) {
            argv.emplace_back("--onlyvisible");
        }
        argv.insert(argv.end(), {"--name", "^Taldrenor$"});
        std::vector<std::string> ids;
        std::string out = x(argv).out;
        for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
            ids.push_back(out.substr(at, end - at));
        }
        return ids;
    }

    /// "X,Y WxH" of a window.
    [[nodiscard]] std::string geometry(const std::string& id) const
    {
        const std::string out = x({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id}).out;
        auto value = [&](const std::string& key) {
            const auto at = out.find(key + "=");
            return at == std::string::npos ? std::string("?")
                                           : out.substr(at + key.size() + 1, out.find('\n', at) - at - key.size() - 1);
        };
        return value("X") + "," + value("Y") + " " + value("WIDTH") + "x" + value("HEIGHT");
    }

    /// The colour of one screen pixel as six hex digits, from a screenshot kept for review.
    [[nodiscard]] std::string pixel(const std::filesystem::path& shot, int px, int py) const
    {
        auto out = x({"/usr/bin/convert", shot.string(), "-format",
                      "%[hex:u.p{" + std::to_string(px) + "," + std::to_string(py) + "}]", "info:"})
                       .out;
        return out.substr(0, 6);
    }

    std::filesystem::path screenshot(const std::string& name) const
    {
        const auto dir = std::filesystem::path(ORVANE_TEST_SHOTS);
        std::filesystem::create_directories(dir);
        const auto file = dir / (name + ".png");
        EXPECT_EQ(x({"/usr/bin/import", "-window", "root", file.string()}).code, 0);
        return file;
    }

    /// Presses Return in a window, as the user closing a message box does.
    void press_return(const std::string& id) const
    {
        x({"/usr/bin/xdotool", "windowfocus", "--sync", id});
        x({"/usr/bin/xdotool", "key", "Return"});
    }

    void drag(int from_x, int from_y, int dx, int dy) const
    {
        const std::string xdotool = "/usr/bin/xdotool";
        x({xdotool, "mousemove", std::to_string(from_x), std::to_string(from_y), "mousedown", "1"});
        ::usleep(150000);
        x({xdotool, "mousemove", std::to_string(from_x + dx / 2), std::to_string(from_y + dy / 2)});
        ::usleep(100000);
        x({xdotool, "mousemove", std::to_string(from_x + dx), std::to_string(from_y + dy)});
        ::usleep(100000);
        x({xdotool, "mouseup", "1"});
        ::usleep(150000);
    }

    VirtualDisplay m_display;
    test::TempDir m_home;
};

TEST_F(WindowTest, PageRunsHiddenThenShowsTheWindowAndTheBridgeAnswersIt)
{
    Child launcher = Child::spawn({kTestLauncher}, env("full"));
    ASSERT_TRUE(launcher.wait_line("PAGE loaded", kStart)) << launcher.output();
    // The page runs while its window is not on screen.
    EXPECT_TRUE(windows(true).empty());

    struct Case {
        const char* call;
        const char* answer;
    };
    const Case cases[] = {
        {"unknown", R"({"err":"unknown command `no_such_command`"})"},
        {"notObject", R"({"err":"the arguments of command `set_lang` must be an object"})"},
        {"missing", R"({"err":"invalid args `lang` for command `set_lang`: missing field `lang` at line 1 column 2"})"},
        {"wrongType",
         R"({"err":"invalid args `lang` for command `set_lang`: invalid type: integer `5`, expected a string at line 1 column 9"})"},
        {"badLang", R"({"err":{"code":"invalid","detail":"lang"}})"},
        {"lang", R"({"ok":null})"},
        {"notSite", R"({"err":{"code":"invalid","detail":"not the site"}})"},
    };
    for (const Case& c : cases) {
        auto line = launcher.wait_line(std::string("PAGE ") + c.call + " ", 10s);
        ASSERT_TRUE(line) << c.call << "\n" << launcher.output();
        EXPECT_EQ(line->substr(std::strlen("PAGE ") + std::strlen(c.call) + 1), c.answer);
    }
    EXPECT_EQ(launcher.wait_line("PAGE event", 10s),
              R"(PAGE event {"phase":"checking","done_bytes":1,"total_bytes":2,"error":null})");
    EXPECT_EQ(launcher.wait_line("PAGE stayed", 10s), "PAGE stayed orvane://app/ true");
    EXPECT_TRUE(windows(true).empty()) << "shown before the page asked";

    ASSERT_TRUE(launcher.wait_line("PAGE shown", 10s)) << launcher.output();
    const auto shown = windows(true);
    ASSERT_EQ(shown.size(), 1U);
    // 960 x 600, centred on the 1280 x 800 screen.
    EXPECT_EQ(geometry(shown[0]), "160,100 960x600");
    // The window carries the launcher's icon at both sizes, for the task switcher.
    const std::string icon = x({"/usr/bin/xprop", "-id", shown[0], "_NET_WM_ICON"}).out;
    EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 200);
    EXPECT_NE(icon.find("Icon (128 x 128)"), std::string::npos) << icon.substr(0, 200);
    const auto shot = screenshot("window-shown");
    EXPECT_EQ(pixel(shot, 160 + 500, 100 + 30), "204080") << "the page's header bar";
    EXPECT_EQ(pixel(shot, 160 + 150, 100 + 250), "C08020") << "the page's panel";
    EXPECT_EQ(pixel(shot, 160 + 700, 100 + 450), "060609") << "the window's own background";
    EXPECT_EQ(pixel(shot, 50, 50), "000000") << "outside the window";

    // A path the page does not have serves the page again, which then closes the window.
    EXPECT_EQ(launcher.wait_line("PAGE path", 10s), "PAGE path /no/such/page true");
    EXPECT_EQ(launcher.wait_exit(10s), 0);
    EXPECT_EQ(test::read(m_home / "config/orvane.launcher/settings.json"),
              "{\n  \"game_dir\": null,\n  \"lang\": \"en\",\n  \"max_serial\": 0,\n  \"download_limit\": 0\n}");
}

TEST_F(WindowTest, SecondLauncherHandsOverFocusesTheFirstAndExitsWithoutAWindow)
{
    Child first = Child::spawn({kLauncher}, env());
    // The stand-in page shows itself once rendered.
    for (int i = 0; i < 300 && windows(true).empty(); ++i) {
        ::usleep(100000);
    }
    const auto shown = windows(true);
    ASSERT_EQ(shown.size(), 1U) << first.output();
    // Take the focus away from the launcher.
    const std::string root = x({"/usr/bin/xdotool", "search", "--maxdepth", "0", "--name", ""}).out;
    x({"/usr/bin/xdotool", "windowfocus", root.substr(0, root.find('\n'))});
    ASSERT_NE(x({"/usr/bin/xdotool", "getwindowfocus"}).out, shown[0] + "\n");

    const auto started = std::chrono::steady_clock::now();
    Child second = Child::spawn({kLauncher, "--some", "argument"}, env());
    EXPECT_EQ(second.wait_exit(15s), 0) << second.output();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(windows(false).size(), 1U);
    EXPECT_EQ(x({"/usr/bin/xdotool", "getwindowfocus"}).out, shown[0] + "\n");
    // Nothing of the user's data is created by a start that never saves settings.
    EXPECT_FALSE(std::filesystem::exists(m_home / "config/orvane.launcher"));

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(10s), 0) << first.output();
}

/// A player who minimised the launcher and starts it again gets the window back. Only a
/// window manager minimises and restores windows, so this test runs one.
TEST_F(WindowTest, SecondLauncherBringsBackAMinimisedWindow)
{
    Child manager = Child::spawn({"/usr/bin/openbox", "--sm-disable"}, env());
    // Its support window tells that it manages the screen.
    for (int i = 0; i < 100 && x({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") ==
                                   std::string::npos;
         ++i) {
        ::usleep(100000);
    }
    Child first = Child::spawn({kLauncher}, env());
    for (int i = 0; i < 300 && windows(true).empty(); ++i) {
        ::usleep(100000);
    }
    const auto shown = windows(true);
    ASSERT_EQ(shown.size(), 1U) << first.output() << manager.output();
    const auto state = [&] { return x({"/usr/bin/xprop", "-id", shown[0], "WM_STATE"}).out; };
    x({"/usr/bin/xdotool", "windowminimize", "--sync", shown[0]});
    ASSERT_NE(state().find("Iconic"), std::string::npos) << state();

    Child second = Child::spawn({kLauncher}, env());
    EXPECT_EQ(second.wait_exit(15s), 0) << second.output();
    for (int i = 0; i < 50 && state().find("Normal") == std::string::npos; ++i) {
        ::usleep(100000);
    }
    EXPECT_NE(state().find("Normal"), std::string::npos) << state();
    EXPECT_EQ(x({"/usr/bin/xdotool", "getwindowfocus"}).out, shown[0] + "\n");

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(10s), 0) << first.output();
    manager.signal(SIGTERM);
    (void)manager.wait_exit(5s);
}

TEST_F(WindowTest, OnlyAPressOnADragRegionItselfMovesTheWindow)
{
    Child launcher = Child::spawn({kTestLauncher}, env());
    ASSERT_TRUE(launcher.wait_line("PAGE shown", kStart)) << launcher.output();
    const auto id = windows(true).at(0);
    ASSERT_EQ(geometry(id), "160,100 960x600");

    struct Case {
        const char* where;
        int x;
        int y;
        const char* after;
    };
    // Window-relative press points of the test page: the bar and the brand carry the
    // marker; "plain" is a child without it; the button carries it but is a control.
    const Case cases[] = {
        {"a child without the marker", 190, 30, "160,100 960x600"},
        {"a button with the marker", 310, 30, "160,100 960x600"},
        {"the body", 500, 400, "160,100 960x600"},
        {"the bar", 600, 30, "240,150 960x600"},
        {"the brand", 70, 30, "320,200 960x600"},
    };
    for (const Case& c : cases) {
        const std::string before = geometry(id);
        const int at_x = std::stoi(before.substr(0, before.find(','))) + c.x;
        const int at_y = std::stoi(before.substr(before.find(',') + 1)) + c.y;
        drag(at_x, at_y, 80, 50);
        EXPECT_EQ(geometry(id), c.after) << c.where;
    }
    // A double click on a drag region asks to maximise, which changes nothing.
    x({"/usr/bin/xdotool", "mousemove", "920", "230", "click", "--repeat", "2", "--delay", "80", "1"});
    ::usleep(300000);
    EXPECT_EQ(geometry(id), "320,200 960x600");
    screenshot("window-dragged");

    // The folder picker opens over the window; cancelling it answers null.
    x({"/usr/bin/xdotool", "mousemove", std::to_string(320 + 450), std::to_string(200 + 220), "click", "1"});
    std::vector<std::string> shown;
    for (int i = 0; i < 100 && (shown = windows(true)).size() < 2; ++i) {
        ::usleep(100000);
    }
    ASSERT_EQ(shown.size(), 2U) << "the folder picker";
    screenshot("folder-picker");
    x({"/usr/bin/xdotool", "windowfocus", "--sync", shown[1]});
    x({"/usr/bin/xdotool", "key", "Escape"});
    EXPECT_EQ(launcher.wait_line("PAGE picked", 10s), R"(PAGE picked {"ok":null})");
}

TEST_F(WindowTest, FaultsReportToCrashLogAndShowTheCrashBox)
{
    Child launcher = Child::spawn({kTestLauncher}, env("crash"));
    ASSERT_TRUE(launcher.wait_line("PAGE shown", kStart)) << launcher.output();

    // A fault in an asynchronous command: the box appears, the launcher lives on.
    std::vector<std::string> boxes;
    for (int i = 0; i < 100 && (boxes = windows(true)).size() < 2; ++i) {
        ::usleep(100000);
    }
    ASSERT_EQ(boxes.size(), 2U) << "main window and crash box";
    screenshot("crash-box");
    press_return(boxes[1]);
    EXPECT_EQ(launcher.wait_line("PAGE worker", 10s),
              R"(PAGE worker {"err":"command `e2e_fault_async` failed: internal fault"})");

    // A fault on the main thread: the box, then the end of the process.
    for (int i = 0; i < 100 && (boxes = windows(true)).size() < 2; ++i) {
        ::usleep(100000);
    }
    ASSERT_EQ(boxes.size(), 2U);
    press_return(boxes[1]);
    EXPECT_EQ(launcher.wait_exit(10s), 70);
    const std::regex reports("v1\\.1\\.0 panicked at tests/e2e/e2e_main\\.cpp:[0-9]+:[0-9]+:\ne2e_fault_async\n"
                             "v1\\.1\\.0 panicked at tests/e2e/e2e_main\\.cpp:[0-9]+:[0-9]+:\ne2e_fault\n");
    const std::string log = test::read(m_home / "config/orvane.launcher/crash.log");
    EXPECT_TRUE(std::regex_match(log, reports)) << log;
    EXPECT_EQ(launcher.error_output(), "") << "nothing on the console";
}

TEST(StartUp, WithoutADisplayTheFailureMessageGoesToStandardErrorAndTheExitCodeIs1)
{
    test::TempDir home;
    ::mkdir((home / "runtime").c_str(), 0700);
    Child launcher = Child::spawn({kLauncher}, {{"DISPLAY", std::nullopt},
                                                {"WAYLAND_DISPLAY", std::nullopt},
                                                {"GDK_BACKEND", "x11"},
                                                {"HOME", home.path().string()},
                                                {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                                {"XDG_CONFIG_HOME", (home / "config").string()}});
    EXPECT_EQ(launcher.wait_exit(20s), 1);
    EXPECT_EQ(launcher.error_output(),
              "No se pudo abrir el launcher: falta WebKitGTK 4.1 o está dañado.\n"
              "Instalalo desde https://packages.debian.org/bookworm/libwebkit2gtk-4.1-0 y volvé a abrirlo.\n"
              "\n"
              "The launcher could not start: WebKitGTK 4.1 is missing or damaged. Install it from the link "
              "above.\n"
              "\n"
              "(cannot open display: )\n");
}

} // namespace
} // namespace orvane
