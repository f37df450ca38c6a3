// The stand-in runtime's browser process (msedgewebview2.exe in its version folder), for
// the runtimes older than BrowserProcessExited: a host then knows its browser has ended
// only by its process. Arguments: the event its environment sets when its last web view
// has closed (an inherited handle), the host's process id, and how many milliseconds it
// takes to end after that. A host that dies ends it as well.
#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <cwchar>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (argv == nullptr || count != 4) {
        return 2;
    }
    auto* closed =
        reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(argv[1], nullptr, 10)));
    HANDLE host =
        ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    const DWORD linger = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
    const HANDLE either[] = {closed, host};
    ::WaitForMultipleObjects(host != nullptr ? 2 : 1, either, FALSE, INFINITE);
    ::Sleep(linger);
    return 0;
}
