// The real orvane-launcher.exe started as a player starts it. On a machine without the
// WebView2 runtime (Wine has none): the start-up box, read from its window and answered
// like a player would, and a second launcher started while the first shows it. With the
// stand-in runtime (standin_runtime.cpp, as strict as the real one where it matters):
// the page served and its bridge, creation failures, failed processes, a page that never
// shows the window, a second start, and the restart after a self-update.
#include "support/temp_dir.hpp"
#include "support/windows_spawn.hpp"

#include "app/app_id.hpp"
#include "platform/single_instance.hpp"
#include "platform/windows/held_instances.hpp"
#include "support/process.hpp"

#include <WebView2.h>

#include <gtest/gtest.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <sstream>
#include <string>
#include <vector>
#include <windows.h>

namespace orvane::test {
namespace {

// Generous: a launcher under Wine takes a second or two to show its box on a busy
// machine. Reaching the limit fails the test; nothing here depends on how fast it is.
constexpr DWORD kPatienceMs = 60'000;

const std::wstring kExpectedCaption = L"Taldrenor";
/// The start-up box's text: the same words whatever failed, the shell's reason at the end.
std::wstring expected_box_text(const std::wstring& reason)
{
    return L"No se pudo abrir el launcher: falta Microsoft Edge WebView2 o est\u00e1 da\u00f1ado.\n"
           L"Instalalo desde https://go.microsoft.com/fwlink/p/?LinkId=2124703 y volv\u00e9 a "
           L"abrirlo.\n"
           L"\n"
           L"The launcher could not start: Microsoft Edge WebView2 is missing or damaged. Install "
           L"it from the "
           L"link above.\n"
           L"\n"
           L"(" +
           reason + L")";
}

/// A launcher process, started without console or inherited handles, as Explorer does;
/// ended by the test's end at the latest.
class Launcher {
public:
    explicit Launcher(const std::string& exe = ORVANE_TEST_LAUNCHER)
    {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        std::wstring line = windows::command_line({exe});
        const std::wstring program = windows::program_path(exe);
        if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &startup, &m_info)) {
            ADD_FAILURE() << "cannot start " << exe << ": error " << ::GetLastError();
        }
    }
    ~Launcher()
    {
        if (m_info.hProcess != nullptr) {
            if (::WaitForSingleObject(m_info.hProcess, 0) == WAIT_TIMEOUT) {
                ::TerminateProcess(m_info.hProcess, 99);
                ::WaitForSingleObject(m_info.hProcess, kPatienceMs);
            }
            ::CloseHandle(m_info.hProcess);
            ::CloseHandle(m_info.hThread);
        }
    }
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    [[nodiscard]] DWORD id() const { return m_info.dwProcessId; }

    /// The exit code, or nullopt when the process is still running after the wait.
    [[nodiscard]] std::optional<DWORD> wait_for_exit() const
    {
        if (m_info.hProcess == nullptr ||
            ::WaitForSingleObject(m_info.hProcess, kPatienceMs) != WAIT_OBJECT_0) {
            return std::nullopt;
        }
        DWORD code = 0;
        ::GetExitCodeProcess(m_info.hProcess, &code);
        return code;
    }

    [[nodiscard]] bool running() const
    {
        return m_info.hProcess != nullptr &&
               ::WaitForSingleObject(m_info.hProcess, 0) == WAIT_TIMEOUT;
    }

    /// Ends it as a player's Alt+F4 or the page's close button would: WM_CLOSE to its window.
    [[nodiscard]] std::optional<DWORD> close(HWND window) const
    {
        ::PostMessageW(window, WM_CLOSE, 0, 0);
        return wait_for_exit();
    }

private:
    PROCESS_INFORMATION m_info{};
};

/// The top-level window of class `name` of process `pid` (a visible one only, when
/// `visible`), if any.
HWND find_window_of(DWORD pid, const std::wstring& name, bool visible)
{
    struct Search {
        DWORD pid;
        const std::wstring& name;
        bool visible;
        HWND found = nullptr;
    } search{pid, name, visible};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            wchar_t found[64] = {};
            ::GetClassNameW(window, found, 64);
            if (owner == s.pid && found == s.name && (!s.visible || ::IsWindowVisible(window))) {
                s.found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

/// The visible message box of process `pid`, if any.
HWND find_box(DWORD pid)
{
    return find_window_of(pid, L"#32770", true);
}

/// Waits until `launcher` shows its box; nullptr when it ends or the wait runs out first.
HWND wait_for_box(const Launcher& launcher)
{
    const ULONGLONG deadline = ::GetTickCount64() + kPatienceMs;
    while (::GetTickCount64() < deadline && launcher.running()) {
        if (HWND box = find_box(launcher.id())) {
            return box;
        }
        ::Sleep(50);
    }
    return nullptr;
}

std::wstring window_text(HWND window)
{
    std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

/// The message of a message box: its static text control, 0xFFFF on Windows and Wine.
std::wstring box_message(HWND box)
{
    HWND label = ::GetDlgItem(box, 0xFFFF);
    return label != nullptr ? window_text(label) : std::wstring(L"<no text control>");
}

void press_ok(HWND box)
{
    HWND ok = ::GetDlgItem(box, IDOK);
    ASSERT_NE(ok, nullptr) << "the box has no OK button";
    ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
}

std::string utf8(const std::wstring& text)
{
    return platform::win::narrow(text);
}

/// Waits for `launcher`'s start-up box, answers it as a player would and checks that the
/// launcher then ends with 1; the box's message, or nothing when no box appeared.
std::optional<std::string> answer_start_up_box(const Launcher& launcher)
{
    HWND box = wait_for_box(launcher);
    if (box == nullptr) {
        return std::nullopt;
    }
    const std::string text = utf8(box_message(box));
    press_ok(box);
    EXPECT_EQ(launcher.wait_for_exit(), std::optional<DWORD>(1));
    return text;
}

/// Where the runtime's installer records a per-user install (the launcher's loader
/// reads it; see webview_loader.hpp).
constexpr const wchar_t* kRuntimeKey =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

/// The stand-in runtime recorded as this user's install while the object lives.
class PlantedRuntime {
public:
    explicit PlantedRuntime(const std::string& folder)
    {
        const std::wstring relative = windows::program_path(folder);
        wchar_t full[MAX_PATH] = {};
        ::GetFullPathNameW(relative.c_str(), MAX_PATH, full, nullptr);
        const std::wstring value = full;
        HKEY key = nullptr;
        EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kRuntimeKey, 0, nullptr, 0, KEY_SET_VALUE,
                                    nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(::RegSetValueExW(key, L"EBWebView", 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        ::RegCloseKey(key);
    }
    ~PlantedRuntime() { remove(); }
    PlantedRuntime(const PlantedRuntime&) = delete;
    PlantedRuntime& operator=(const PlantedRuntime&) = delete;

    /// Also run before the tests that need no runtime, should a run have left one.
    static void remove() { ::RegDeleteTreeW(HKEY_CURRENT_USER, kRuntimeKey); }
};

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(LauncherWindows, WithoutTheRuntimeTheStartUpBoxNamesTheReasonAndOkEndsWithCodeOne)
{
    PlantedRuntime::remove();
    Launcher launcher;
    HWND box = wait_for_box(launcher);
    ASSERT_NE(box, nullptr) << "no start-up box appeared";
    EXPECT_EQ(utf8(window_text(box)), utf8(kExpectedCaption));
    EXPECT_EQ(utf8(box_message(box)),
              utf8(expected_box_text(L"the Microsoft Edge WebView2 Runtime is not installed")));

    press_ok(box);
    EXPECT_EQ(launcher.wait_for_exit(), std::optional<DWORD>(1));
}

TEST(LauncherWindows, ASecondStartWhileTheBoxShowsHandsOverAndExitsZero)
{
    PlantedRuntime::remove();
    Launcher first;
    HWND box = wait_for_box(first);
    ASSERT_NE(box, nullptr) << "no start-up box appeared";

    Launcher second;
    EXPECT_EQ(second.wait_for_exit(), std::optional<DWORD>(0));
    // It showed nothing of its own, and the first one's box is still there.
    EXPECT_EQ(find_box(second.id()), nullptr);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(find_box(first.id()), box);

    press_ok(box);
    EXPECT_EQ(first.wait_for_exit(), std::optional<DWORD>(1));
}

/// The launcher's browser data folder, where the shell keeps shell.log.
std::filesystem::path profile_folder()
{
    PWSTR local = nullptr;
    std::filesystem::path folder;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) {
        folder = std::filesystem::path(local) / std::string(kAppId);
    }
    ::CoTaskMemFree(local);
    return folder;
}

/// What the shell logged from the object's making on.
class ShellLog {
public:
    ShellLog() : m_start(size()) {}
    [[nodiscard]] std::string text() const
    {
        std::error_code error;
        if (!std::filesystem::exists(path(), error)) {
            return {};
        }
        const std::string all = read(path());
        return all.size() >= m_start ? all.substr(m_start) : all;
    }
    [[nodiscard]] bool has(const std::string& part) const
    {
        return text().find(part) != std::string::npos;
    }

private:
    static std::filesystem::path path() { return profile_folder() / "shell.log"; }
    static std::size_t size()
    {
        std::error_code error;
        const auto bytes = std::filesystem::file_size(path(), error);
        return error ? 0 : static_cast<std::size_t>(bytes);
    }
    std::size_t m_start;
};

/// The stand-in runtime installed for this user, playing `play`, with its other settings
/// (ORVANE_STANDIN_<name>) in this process's environment, which the launcher inherits,
/// while the object lives. No browser of an earlier test holds the data folder.
class StandIn {
public:
    explicit StandIn(const std::string& play,
                     const std::map<std::string, std::string>& settings = {},
                     const std::string& runtime = ORVANE_TEST_STANDIN_RUNTIME)
        : m_runtime(runtime)
    {
        std::error_code error;
        std::filesystem::remove(profile_folder() / "standin-browser.lock", error);
        set("LOG", (m_dir / "standin.log").string());
        set("PLAY", play);
        for (const auto& [name, value] : settings) {
            set(name, value);
        }
    }
    ~StandIn()
    {
        for (const auto& name : m_set) {
            ::SetEnvironmentVariableW(platform::win::widen(name).c_str(), nullptr);
        }
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    /// Everything the stand-in saw, one observation a line.
    [[nodiscard]] std::vector<std::string> lines() const
    {
        std::error_code error;
        return std::filesystem::exists(m_dir / "standin.log", error)
                   ? lines_of(read(m_dir / "standin.log"))
                   : std::vector<std::string>{};
    }
    [[nodiscard]] std::string text() const
    {
        std::string out;
        for (const auto& line : lines()) {
            out += line + "\n";
        }
        return out;
    }
    [[nodiscard]] bool saw(const std::string& line) const
    {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

private:
    void set(const std::string& name, const std::string& value)
    {
        const std::string full = "ORVANE_STANDIN_" + name;
        ASSERT_TRUE(::SetEnvironmentVariableW(platform::win::widen(full).c_str(),
                                              platform::win::widen(value).c_str()));
        m_set.push_back(full);
    }
    TempDir m_dir;
    PlantedRuntime m_runtime;
    std::vector<std::string> m_set;
};

/// The launcher's window of process `pid`, if it has one.
HWND find_window(DWORD pid)
{
    return find_window_of(pid, L"OrvaneLauncherWindow", false);
}

/// Waits, at most the tests' patience, for `done` to hold; whether it did.
template <class Done> bool wait_until(Done done)
{
    const ULONGLONG deadline = ::GetTickCount64() + kPatienceMs;
    while (::GetTickCount64() < deadline) {
        if (done()) {
            return true;
        }
        ::Sleep(50);
    }
    return done();
}

/// Waits until the launcher's window is visible; the window, or nullptr.
HWND wait_for_visible_window(const Launcher& launcher)
{
    HWND window = nullptr;
    wait_until([&] {
        window = find_window(launcher.id());
        return !launcher.running() || (window != nullptr && ::IsWindowVisible(window));
    });
    return window != nullptr && ::IsWindowVisible(window) ? window : nullptr;
}

// The shell's glue against the stand-in runtime, which plays the page and writes what it
// saw. A wrong-thread call, a call after close or a document created before the bridge
// script was in place each add a line of their own and fail the comparison.
TEST(LauncherWindows, WithAStandInRuntimeTheShellServesThePageAndAnswersTheBridge)
{
    std::optional<DWORD> code;
    StandIn standin("bridge");
    {
        Launcher launcher;
        code = launcher.wait_for_exit();
    }
    const std::string seen = standin.text();
    EXPECT_EQ(code, std::optional<DWORD>(0)) << seen;

    // A line ending in "..." is matched up to there (the JSON reader's own words follow).
    const std::vector<std::string> expected = {
        "environment: runtime type 0, profile folder ...\\orvane.launcher, arguments "
        "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection, target "
        "version " ORVANE_WEBVIEW2_SDK_TARGET,
        "environment attempt 1: S_OK",
        "controller attempt 1: S_OK",
        "bounds: 960x600",
        "filter: https://orvane.localhost/*",
        "script: shared part yes, WebView2 transport yes",
        "navigate: https://orvane.localhost/",
        "GET / -> 200 html with CSP, the page",
        "GET /no/such/page -> 200 html with CSP, the page",
        "GET /assets/../index.html?x=1#top -> 200 html with CSP, the page",
        "navigation to https://example.com/ cancelled",
        "navigation to https://orvane.localhost.example.com/ cancelled",
        "navigation to https://orvane.localhost/settings allowed",
        R"(page got: r1:{"err":"refused"})",
        R"(page got: r2:{"ok":null})",
        "visible: yes",
        R"(page got: r3:{"err":"malformed call: ...)",
        R"(page got: r4:{"err":"unknown operation `launch`"})",
        R"(page got: r5:{"ok":null})",
        // A minimised web view is told so, and told again when the window comes back.
        "web view hidden",
        R"(page got: r7:{"ok":null})",
        "minimised: yes",
        // Commands run from a posted task, after the event that carried them.
        R"(page got: r6:{"err":"unknown command `no_such_command`"})",
        "web view visible",
        "minimised: no",
        R"(page got: r8:{"ok":null})",
        "closed",
    };
    const auto lines = standin.lines();
    ASSERT_GE(lines.size(), expected.size()) << seen;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string& want = expected[i];
        if (want.ends_with("...")) {
            EXPECT_EQ(lines[i].substr(0, want.size() - 3), want.substr(0, want.size() - 3)) << seen;
        } else {
            EXPECT_EQ(lines[i], want) << seen;
        }
    }
    // The browser may or may not have ended before the launcher did; nothing else follows.
    for (std::size_t i = expected.size(); i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], "browser exited") << seen;
    }
}

// Each way creating the web view can go: a busy data folder waited out (a closing
// launcher's browser), or a box whose reason is the true cause.
TEST(LauncherWindows, CreationEndsInAWindowOrInTheBoxWithTheTrueReason)
{
    const std::wstring folder = profile_folder().native();
    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
        /// Empty: the window appears. Otherwise the reason in the box.
        std::wstring reason;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"busy twice, then free",
         {{"ENVIRONMENT", "0x8007139F,0x800700AA"}},
         L"",
         {"environment attempt 1: 0x8007139F", "environment attempt 2: 0x800700AA",
          "environment attempt 3: S_OK"}},
        {"the web view busy once",
         {{"CONTROLLER", "0x8007139F"}},
         L"",
         {"controller attempt 1: 0x8007139F", "environment attempt 2: S_OK",
          "controller attempt 2: S_OK"}},
        {"busy for good",
         {{"ENVIRONMENT", "0x800700AA+"}},
         L"the launcher's browser data folder " + folder +
             L" is in use by another program (0x800700AA)",
         {"environment attempt 3: 0x800700AA"}},
        {"data folder refused",
         {{"ENVIRONMENT", "0x80070005"}},
         L"the launcher's browser data folder " + folder + L" cannot be written (0x80070005)",
         {"environment attempt 1: 0x80070005"}},
        {"browser does not start",
         {{"ENVIRONMENT", "0x80004005"}},
         L"the WebView2 Runtime 140.0.3485.54 could not start its browser process (0x80004005)",
         {"environment attempt 1: 0x80004005"}},
        {"browser program missing",
         {{"ENVIRONMENT", "0x80070002"}},
         L"the WebView2 Runtime 140.0.3485.54 is damaged: its browser program cannot be found "
         L"(0x80070002)",
         {}},
        {"no web view",
         {{"CONTROLLER", "0x80004005"}},
         L"the WebView2 Runtime 140.0.3485.54 could not make a web view (0x80004005)",
         {"controller attempt 1: 0x80004005"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellLog log;
        StandIn standin("show", c.settings);
        Launcher launcher;
        if (c.reason.empty()) {
            HWND window = wait_for_visible_window(launcher);
            ASSERT_NE(window, nullptr) << standin.text();
            EXPECT_EQ(launcher.close(window), std::optional<DWORD>(0));
        } else {
            EXPECT_EQ(answer_start_up_box(launcher), utf8(expected_box_text(c.reason)))
                << standin.text();
            EXPECT_TRUE(log.has("start-up failed: " + utf8(c.reason))) << log.text();
        }
        for (const auto& line : c.lines) {
            EXPECT_TRUE(standin.saw(line)) << line << "\n" << standin.text();
        }
    }
}

TEST(LauncherWindows, AMissingOrBrokenRuntimeClientIsTheBoxsReason)
{
    TempDir dir;
    const auto without_client = dir / "without" / "140.0.3485.54";
    std::filesystem::create_directories(without_client);
    const auto not_a_dll = dir / "broken" / "140.0.3485.54";
    write(not_a_dll / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll", "not a DLL");
    struct Case {
        const char* name;
        std::filesystem::path folder;
        std::string reason_part;
    };
    const Case cases[] = {
        {"client missing", without_client, "is damaged"},
        {"client not a DLL", not_a_dll, "cannot be loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandIn standin("show", {}, c.folder.string());
        Launcher launcher;
        const auto text = answer_start_up_box(launcher);
        ASSERT_TRUE(text) << "no start-up box appeared";
        EXPECT_NE(text->find(c.reason_part), std::string::npos) << *text;
    }
}

// Only the page's own process ending reloads it; the others come back by themselves or
// are reported again while they last, and the browser ending is the end.
TEST(LauncherWindows, AFailedProcessReloadsThePageOnlyWhenThePagesProcessEnded)
{
    struct Case {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind;
        bool reload;
        bool ends;
    };
    const Case cases[] = {
        {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, true, false},
        {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, false, false},
        {COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED, false, false},
        {COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED, false, false},
        {COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED, false, true},
    };
    for (const auto& c : cases) {
        const std::string kind = std::to_string(static_cast<int>(c.kind));
        SCOPED_TRACE("kind " + kind);
        StandIn standin("crash:" + kind);
        Launcher launcher;
        if (c.ends) {
            EXPECT_EQ(
                answer_start_up_box(launcher),
                utf8(expected_box_text(L"the WebView2 Runtime 140.0.3485.54 ended unexpectedly")))
                << standin.text();
        } else {
            EXPECT_EQ(launcher.wait_for_exit(), std::optional<DWORD>(0)) << standin.text();
        }
        EXPECT_TRUE(standin.saw("process failed: kind " + kind)) << standin.text();
        EXPECT_EQ(standin.saw("reload"), c.reload) << standin.text();
        EXPECT_EQ(standin.saw("document created again"), c.reload) << standin.text();
    }
}

// A window that never appears would also swallow every later start, which hands over to
// it: past the bound the window is shown as it is, or the box gives the reason.
TEST(LauncherWindows, APageThatNeverAsksToBeShownStillGetsAWindowOrABox)
{
    {
        ShellLog log;
        StandIn standin("silent");
        Launcher launcher;
        HWND window = wait_for_visible_window(launcher);
        ASSERT_NE(window, nullptr) << standin.text();
        EXPECT_TRUE(
            log.has("the page did not ask to be shown within 15 s; showing the window as it is"))
            << log.text();
        EXPECT_EQ(launcher.close(window), std::optional<DWORD>(0));
    }
    {
        StandIn standin("nav_fail");
        Launcher launcher;
        EXPECT_EQ(answer_start_up_box(launcher),
                  utf8(expected_box_text(
                      L"the WebView2 Runtime 140.0.3485.54 could not load the launcher's page "
                      L"(web error 9)")))
            << standin.text();
    }
}

// Windows gives the foreground only to the process the player just started, so the second
// start names the running launcher before it knocks; this test process plays the second
// start.
TEST(LauncherWindows, ASecondStartLetsTheFirstTakeTheForegroundAndBringsItBack)
{
    ShellLog log;
    StandIn standin("show");
    Launcher launcher;
    HWND window = wait_for_visible_window(launcher);
    ASSERT_NE(window, nullptr) << standin.text();
    ::ShowWindow(window, SW_MINIMIZE);
    ASSERT_TRUE(wait_until([&] { return ::IsIconic(window) != FALSE; }));

    static std::vector<DWORD> granted;
    granted.clear();
    const auto real_grant = platform::win::allow_foreground;
    platform::win::allow_foreground = [](DWORD id) -> BOOL {
        granted.push_back(id);
        return TRUE;
    };
    {
        auto second = platform::SingleInstance::claim(kAppId);
        ASSERT_TRUE(second);
        ASSERT_FALSE(second->primary());
        EXPECT_TRUE(second->hand_over({}, std::chrono::seconds(10)));
    }
    platform::win::allow_foreground = real_grant;
    EXPECT_EQ(granted, std::vector<DWORD>{launcher.id()});
    EXPECT_TRUE(wait_until(
        [&] { return ::IsIconic(window) == FALSE && ::IsWindowVisible(window) != FALSE; }));
    EXPECT_TRUE(wait_until([&] {
        return log.has("a second start asked for the window; brought forward");
    })) << log.text();
    EXPECT_EQ(launcher.close(window), std::optional<DWORD>(0));
}

/// The launcher process that noted "launcher <version> in process <id>", if any.
std::optional<DWORD> process_of(const StandIn& standin, const std::string& version)
{
    const std::string prefix = "launcher " + version + " in process ";
    for (const auto& line : standin.lines()) {
        if (line.starts_with(prefix)) {
            return static_cast<DWORD>(std::stoul(line.substr(prefix.size())));
        }
    }
    return std::nullopt;
}

// The restart after a self-update: the old launcher closes its web view and waits for its
// browser to let go of the data folder before the new build starts, so that the new one
// opens it at once; when the browser takes longer than the wait, the new one waits out
// the rest itself.
TEST(LauncherWindows, TheRestartAfterASelfUpdateFindsTheBrowserDataFolderFree)
{
    TempDir dir;
    // A tiny release that offers the next launcher build, on both of the launcher's mirrors.
    write(dir / "game" / "game.exe", "stand-in game");
    write(dir / "game" / "data" / "world.pak", "world");
    const auto published =
        test::run({ORVANE_PUBLISH_TOOL, "release", "--key", ORVANE_TEST_KEY, "--from",
                   (dir / "game").string(), "--to", (dir / "mirror").string(), "--client-version",
                   "1.0.0", "--game-exe", "game.exe", "--launcher", ORVANE_TEST_NEXT_LAUNCHER,
                   "--launcher-version", ORVANE_TEST_NEXT_VERSION},
                  {}, std::chrono::seconds(120));
    ASSERT_EQ(published.code, 0) << published.out;
    std::vector<test::Child> mirrors;
    for (const char* port : {"27101", "27102"}) {
        mirrors.push_back(test::Child::spawn(
            {ORVANE_PUBLISH_TOOL, "serve", (dir / "mirror").string(), "--port", port}));
        ASSERT_TRUE(mirrors.back().wait_line("http://", std::chrono::seconds(30)))
            << mirrors.back().output();
    }

    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
        std::string restart_line;
        /// Whether the new build found the folder still held and waited it out.
        bool new_build_waits;
    };
    const Case cases[] = {
        {"the browser ends late",
         {{"EXIT_MS", "1500"}},
         "restart: the browser processes ended after ",
         false},
        {"an older runtime, whose browser is watched as a process",
         {{"OLD_RUNTIME", "1"}, {"EXIT_MS", "1500"}},
         "restart: the browser processes ended after ",
         false},
        {"the browser never says it ended and lets go late",
         {{"LINGER_MS", "1500"}},
         "restart: the browser processes had not ended after ",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto exe = dir / c.name / "orvane-launcher.exe";
        std::filesystem::create_directories(exe.parent_path());
        std::filesystem::copy_file(ORVANE_TEST_KEY_LAUNCHER, exe);
        ShellLog log;
        auto settings = c.settings;
        settings["NEXT_VERSION"] = ORVANE_TEST_NEXT_VERSION;
        StandIn standin("update", settings);

        Launcher old_build(exe.string());
        EXPECT_EQ(old_build.wait_for_exit(), std::optional<DWORD>(0)) << standin.text();
        std::optional<DWORD> next_pid;
        ASSERT_TRUE(wait_until([&] {
            return (next_pid = process_of(standin, ORVANE_TEST_NEXT_VERSION)).has_value();
        })) << standin.text()
            << log.text();
        if (HANDLE next =
                ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *next_pid)) {
            EXPECT_EQ(::WaitForSingleObject(next, kPatienceMs), WAIT_OBJECT_0);
            DWORD code = 99;
            ::GetExitCodeProcess(next, &code);
            EXPECT_EQ(code, 0u);
            ::CloseHandle(next);
        }
        EXPECT_EQ(read(exe), read(ORVANE_TEST_NEXT_LAUNCHER)) << "the new build is not in place";
        EXPECT_TRUE(log.has(c.restart_line)) << log.text();

        // The old build's lines, then the new build's: its first attempt at the data
        // folder finds it free, unless the browser outlasted the wait.
        const auto lines = standin.lines();
        const auto old_end = std::find(lines.begin(), lines.end(), "closed");
        ASSERT_NE(old_end, lines.end()) << standin.text();
        EXPECT_TRUE(process_of(standin, ORVANE_PROJECT_VERSION).has_value()) << standin.text();
        const auto first_of_new = std::find_if(old_end, lines.end(), [](const std::string& line) {
            return line.starts_with("environment attempt 1: ");
        });
        ASSERT_NE(first_of_new, lines.end()) << standin.text();
        EXPECT_EQ(*first_of_new, c.new_build_waits ? "environment attempt 1: 0x8007139F"
                                                   : "environment attempt 1: S_OK")
            << standin.text();
        EXPECT_TRUE(log.has("web view ready: WebView2 Runtime 140.0.3485.54 (per-user), after " +
                            std::string(c.new_build_waits ? "" : "1 attempt")))
            << log.text();
    }
}

} // namespace
} // namespace orvane::test
