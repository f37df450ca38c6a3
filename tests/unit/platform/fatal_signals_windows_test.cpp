#include "platform/dirs.hpp"
#include "platform/fatal_signals.hpp"

#include "support/temp_dir.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <windows.h>

// A failure no C++ handler sees (here a write through a null pointer) still leaves its
// report. The failing process is this test program started again, told by an
// environment variable which fault to commit and where the report goes.
namespace orvane::platform {
namespace {

constexpr const wchar_t* kChildVariable = L"ORVANE_FATAL_CHILD";

TEST(FatalHandlersWindows, Child)
{
    wchar_t folder[MAX_PATH];
    if (::GetEnvironmentVariableW(kChildVariable, folder, MAX_PATH) == 0) {
        GTEST_SKIP() << "runs only as the child of the test below";
    }
    // No crash dialog and no debugger: the process just ends.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    const std::filesystem::path dir = std::filesystem::path(folder) / "orvane.launcher";
    install_fatal_handlers(dir, dir / "crash.log", "9.8.7");
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

TEST(FatalHandlersWindows, AnAccessViolationAppendsAReportToCrashLog)
{
    test::TempDir dir;
    const auto self = current_exe();
    ASSERT_TRUE(self);
    test::write(dir / "orvane.launcher" / "crash.log", "earlier report\n");
    ASSERT_TRUE(::SetEnvironmentVariableW(kChildVariable, dir.path().c_str()));
    std::wstring line = L"\"" + self->native() + L"\" --gtest_filter=FatalHandlersWindows.Child";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    const BOOL started = ::CreateProcessW(self->c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                                          nullptr, nullptr, &startup, &child);
    ::SetEnvironmentVariableW(kChildVariable, nullptr);
    ASSERT_TRUE(started);
    ASSERT_EQ(::WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    ::GetExitCodeProcess(child.hProcess, &code);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(test::read(dir / "orvane.launcher" / "crash.log"),
              "earlier report\n"
              "v9.8.7 panicked at <exception>:0:0:\n"
              "EXCEPTION_ACCESS_VIOLATION: invalid memory reference\n");
}

} // namespace
} // namespace orvane::platform
