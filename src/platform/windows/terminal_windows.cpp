#include "platform/terminal.hpp"

#include "platform/windows/win32.hpp"

namespace orvane::platform {

bool stderr_is_terminal() noexcept
{
    // The live line is redrawn with "\r" and cleared with ESC [K, which a console shows
    // only with its virtual-terminal mode on (Windows 10 and later). A console that
    // cannot turn it on gets the plain lines that a file gets.
    const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) {
        return false;
    }
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != FALSE;
}

unsigned stderr_columns() noexcept
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) {
        return 0;
    }
    return static_cast<unsigned>(info.srWindow.Right - info.srWindow.Left + 1);
}

} // namespace orvane::platform
