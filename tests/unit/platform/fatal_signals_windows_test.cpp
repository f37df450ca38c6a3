#include "platform/dirs.hpp"
#include "platform/fatal_signals.hpp"

#include "support/temp_dir.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <windows.h>

// A failure no C++ handler sees (here a write through a null pointer) still leaves its
// report. The failing process is this test program started again, told by an
// environment variable which fault to commit and where the report goes.
namespace orvane::platform {
namespace {

constexpr const wchar_t* kChildVariable = L"ORVANE_FATAL_CHILD";

/// Calls itself until the stack runs out; the frame's array keeps the compiler from
/// turning the recursion into a loop.
volatile bool g_never = false;

int recurse(int depth)
{
    if (g_never) {
        return 0;
    }
    volatile char frame[512];
    frame[depth % sizeof frame] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}

TEST(FatalHandlersWindows, Child)
{
    wchar_t folder[MAX_PATH];
    if (::GetEnvironmentVariableW(kChildVariable, folder, MAX_PATH) == 0) {
        GTEST_SKIP() << "runs only as the child of the tests below";
    }
    wchar_t fault[32] = L"";
    ::GetEnvironmentVariableW(L"ORVANE_FATAL_FAULT", fault, 32);
    // No crash dialog and no debugger: the process just ends.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    const std::filesystem::path dir = std::filesystem::path(folder) / "orvane.launcher";
    install_fatal_handlers(dir, dir / "crash.log", "9.8.7");
    if (std::wstring_view(fault) == L"stack") {
        (void)recurse(0);
    }
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

TEST(FatalHandlersWindows, AnAccessViolationOrAStackOverflowAppendsAReportToCrashLog)
{
    const auto self = current_exe();
    ASSERT_TRUE(self);
    struct Row {
        const wchar_t* fault;
        DWORD exit_code;
        const char* report;
    };
    for (const Row row : {Row{L"access", static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION),
                              "EXCEPTION_ACCESS_VIOLATION: invalid memory reference\n"},
                          Row{L"stack", static_cast<DWORD>(EXCEPTION_STACK_OVERFLOW),
                              "EXCEPTION_STACK_OVERFLOW: stack overflow\n"}}) {
        if (std::wstring_view(row.fault) == L"stack" &&
            ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
            GTEST_SKIP() << "Wine ends a process whose stack overflows without calling its "
                            "exception filter; Windows calls it on the reserved stack";
        }
        test::TempDir dir;
        test::write(dir / "orvane.launcher" / "crash.log", "earlier report\n");
        ASSERT_TRUE(::SetEnvironmentVariableW(kChildVariable, dir.path().c_str()));
        ASSERT_TRUE(::SetEnvironmentVariableW(L"ORVANE_FATAL_FAULT", row.fault));
        std::wstring line = L"\"" + self->native() + L"\" --gtest_filter=FatalHandlersWindows.Child";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child{};
        const BOOL started = ::CreateProcessW(self->c_str(), line.data(), nullptr, nullptr, FALSE,
                                              0, nullptr, nullptr, &startup, &child);
        ::SetEnvironmentVariableW(kChildVariable, nullptr);
        ::SetEnvironmentVariableW(L"ORVANE_FATAL_FAULT", nullptr);
        ASSERT_TRUE(started);
        ASSERT_EQ(::WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
        DWORD code = 0;
        ::GetExitCodeProcess(child.hProcess, &code);
        ::CloseHandle(child.hThread);
        ::CloseHandle(child.hProcess);
        EXPECT_EQ(code, row.exit_code);
        EXPECT_EQ(test::read(dir / "orvane.launcher" / "crash.log"),
                  std::string("earlier report\n"
                              "v9.8.7 panicked at <exception>:0:0:\n") +
                      row.report);
    }
}

} // namespace
} // namespace orvane::platform
