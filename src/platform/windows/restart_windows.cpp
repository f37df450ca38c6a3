#include "platform/restart.hpp"

#include "platform/windows/command_line.hpp"
#include "platform/windows/held_instances.hpp"
#include "platform/windows/win32.hpp"

#include <cstdio>
#include <vector>

namespace orvane::platform {

SysError restart_process(const std::filesystem::path& exe, const std::vector<std::string>& args)
{
    // Windows cannot replace a running process's program: the new process is started
    // beside this one, which then ends. It must find the single instance free.
    win::release_held_instances();
    std::wstring line = win::command_line(exe, args);
    std::vector<wchar_t> writable(line.begin(), line.end());
    writable.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No handle is inherited; a console, if there is one, is shared as before.
    if (!::CreateProcessW(exe.c_str(), writable.data(), nullptr, nullptr, FALSE,
                          CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &process)) {
        return win::last_error();
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    std::fflush(nullptr);
    ::ExitProcess(0);
}

} // namespace orvane::platform
