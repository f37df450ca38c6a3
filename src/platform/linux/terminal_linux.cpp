#include "platform/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace orvane::platform {

bool stderr_is_terminal() noexcept
{
    return ::isatty(STDERR_FILENO) == 1;
}

unsigned stderr_columns() noexcept
{
    // Asked afresh for every line, so a resized window is followed at once.
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

} // namespace orvane::platform
