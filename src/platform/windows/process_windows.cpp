#include "platform/process.hpp"

#include "platform/windows/command_line.hpp"
#include "platform/windows/win32.hpp"

#include <shellapi.h>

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

unsigned long start_process(const std::filesystem::path& program, std::span<const std::string> args,
                            unsigned long flags, const std::filesystem::path& working_dir)
{
    std::wstring line = command_line(program, args);
    std::vector<wchar_t> writable(line.begin(), line.end());
    writable.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, FALSE,
                          flags | CREATE_UNICODE_ENVIRONMENT, nullptr,
                          working_dir.empty() ? nullptr : working_dir.c_str(), &startup,
                          &process)) {
        return ::GetLastError();
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return 0;
}

std::wstring parameters(std::span<const std::string> args)
{
    std::wstring text;
    for (const std::string& arg : args) {
        if (!text.empty()) {
            text += L' ';
        }
        append_quoted(text, widen(arg), false);
    }
    return text;
}

unsigned long start_through_shell(const std::filesystem::path& program,
                                  std::span<const std::string> args,
                                  const std::filesystem::path& working_dir)
{
    const std::wstring text = parameters(args);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // The call returns only once the program was started (or refused), so nothing is left
    // running in the background of this thread; the game is never waited for.
    info.fMask = SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = program.c_str();
    info.lpParameters = text.empty() ? nullptr : text.c_str();
    info.lpDirectory = working_dir.empty() ? nullptr : working_dir.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) {
        return ::GetLastError();
    }
    return 0;
}

unsigned long start_detached_with(const Starters& starters, const std::filesystem::path& program,
                                  std::span<const std::string> args,
                                  const std::filesystem::path& working_dir)
{
    // A process group of its own keeps a console's Ctrl+C aimed at the launcher from
    // reaching the game; the launcher neither waits for the game nor watches it.
    const unsigned long error =
        starters.create(program, args, CREATE_NEW_PROCESS_GROUP, working_dir);
    if (error != kElevationRequired) {
        return error;
    }
    // The game's manifest asks for administrator rights. Only the shell can start it
    // then: Windows shows the player its consent prompt, and a refusal answers
    // ERROR_CANCELLED.
    return starters.shell(program, args, working_dir);
}

} // namespace win

SysResult<void> start_detached(const std::filesystem::path& program,
                               std::span<const std::string> args,
                               const std::filesystem::path& working_dir)
{
    if (const unsigned long error = win::start_detached_with(win::Starters{}, program, args, working_dir);
        error != 0) {
        return tl::unexpected(SysError::from_number(static_cast<int>(error)));
    }
    return {};
}

} // namespace orvane::platform
