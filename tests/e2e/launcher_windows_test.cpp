// The real orvane-launcher.exe started as a player starts it, on a machine without the
// WebView2 runtime (Wine has none): the start-up box, read from its window and answered
// like a player would, and a second launcher started while the first shows it.
#include "support/temp_dir.hpp"
#include "support/windows_spawn.hpp"

#include <gtest/gtest.h>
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
const std::wstring kExpectedText =
    L"No se pudo abrir el launcher: falta Microsoft Edge WebView2 o est\u00e1 da\u00f1ado.\n"
    L"Instalalo desde https://go.microsoft.com/fwlink/p/?LinkId=2124703 y volv\u00e9 a abrirlo.\n"
    L"\n"
    L"The launcher could not start: Microsoft Edge WebView2 is missing or damaged. Install it from the "
    L"link above.\n"
    L"\n"
    L"(the Microsoft Edge WebView2 Runtime is not installed)";

/// A launcher process, started without console or inherited handles, as Explorer does;
/// ended by the test's end at the latest.
class Launcher {
public:
    Launcher()
    {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        std::wstring line = windows::command_line({ORVANE_TEST_LAUNCHER});
        const std::wstring program = windows::program_path(ORVANE_TEST_LAUNCHER);
        if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &m_info)) {
            ADD_FAILURE() << "cannot start " << ORVANE_TEST_LAUNCHER << ": error " << ::GetLastError();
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
        if (m_info.hProcess == nullptr || ::WaitForSingleObject(m_info.hProcess, kPatienceMs) != WAIT_OBJECT_0) {
            return std::nullopt;
        }
        DWORD code = 0;
        ::GetExitCodeProcess(m_info.hProcess, &code);
        return code;
    }

    [[nodiscard]] bool running() const
    {
        return m_info.hProcess != nullptr && ::WaitForSingleObject(m_info.hProcess, 0) == WAIT_TIMEOUT;
    }

private:
    PROCESS_INFORMATION m_info{};
};

/// The visible dialog-class window (a message box) of process `pid`, if any.
HWND find_box(DWORD pid)
{
    struct Search {
        DWORD pid;
        HWND found = nullptr;
    } search{pid};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            wchar_t name[16] = {};
            ::GetClassNameW(window, name, 16);
            if (owner == s.pid && std::wstring(name) == L"#32770" && ::IsWindowVisible(window)) {
                s.found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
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
    text.resize(static_cast<std::size_t>(::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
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
        EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kRuntimeKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                    nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(::RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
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
    EXPECT_EQ(utf8(box_message(box)), utf8(kExpectedText));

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

// The shell's glue against the stand-in runtime (tests/e2e/standin_runtime.cpp), which
// plays the page and writes what it saw.
TEST(LauncherWindows, WithAStandInRuntimeTheShellServesThePageAndAnswersTheBridge)
{
    TempDir dir;
    const auto log = dir / "standin.log";
    PlantedRuntime runtime(ORVANE_TEST_STANDIN_RUNTIME);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"ORVANE_STANDIN_LOG", log.c_str()));
    std::optional<DWORD> code;
    {
        Launcher launcher;
        code = launcher.wait_for_exit();
    }
    ::SetEnvironmentVariableW(L"ORVANE_STANDIN_LOG", nullptr);
    const std::string seen = read(log);
    EXPECT_EQ(code, std::optional<DWORD>(0)) << seen;

    // A line ending in "..." is matched up to there (the JSON reader's own words follow).
    const std::vector<std::string> expected = {
        "environment: runtime type 0, profile folder ...\\orvane.launcher, arguments "
        "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection, target version " ORVANE_WEBVIEW2_SDK_TARGET,
        "bounds: 960x600",
        "script: shared part yes, WebView2 transport yes",
        "filter: https://orvane.localhost/*",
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
        R"(page got: r6:{"err":"unknown command `no_such_command`"})",
        R"(page got: r7:{"ok":null})",
        "minimised: yes",
        R"(page got: r8:{"ok":null})",
        "closed",
    };
    const auto lines = lines_of(seen);
    ASSERT_EQ(lines.size(), expected.size()) << seen;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string& want = expected[i];
        if (want.ends_with("...")) {
            EXPECT_EQ(lines[i].substr(0, want.size() - 3), want.substr(0, want.size() - 3)) << seen;
        } else {
            EXPECT_EQ(lines[i], want) << seen;
        }
    }
}

} // namespace
} // namespace orvane::test
