#include "platform/process.hpp"

#include "platform/windows/command_line.hpp"
#include "platform/windows/win32.hpp"

#include <vector>

namespace orvane::platform {

namespace win {

std::wstring command_line(const std::filesystem::path& program, std::span<const std::string> args)
{
    std::wstring line;
    append_quoted(line, program.native(), true);
    for (const std::string& arg : args) {
        line += L' ';
        append_quoted(line, widen(arg), false);
    }
    return line;
}

} // namespace win

SysResult<void> start_detached(const std::filesystem::path& program,
                               std::span<const std::string> args,
                               const std::filesystem::path& working_dir)
{
    std::wstring line = win::command_line(program, args);
    std::vector<wchar_t> writable(line.begin(), line.end());
    writable.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The program is named on its own as well, so no search path is walked for it. The
    // game inherits none of the launcher's handles, and a process group of its own keeps
    // a console's Ctrl+C aimed at the launcher from reaching it.
    if (!::CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, FALSE,
                          CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr,
                          working_dir.c_str(), &startup, &process)) {
        return win::fail();
    }
    // The launcher neither waits for the game nor watches it.
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return {};
}

} // namespace orvane::platform
