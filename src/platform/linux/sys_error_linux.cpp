/*
 * Sorts errno values into the classes and tests that callers use, and turns them into text; it
 * keeps no state.
 */
#include "platform/sys_error.hpp"

#include <cerrno>
#include <cstring>

namespace orvane::platform {

ErrorClass classify_error(int number) noexcept
{
    switch (number) {
    case ENOSPC:
    case EDQUOT:
        return ErrorClass::disk_full;
    case EACCES:
    case EPERM:
        return ErrorClass::denied;
    default:
        return ErrorClass::other;
    }
}

bool may_be_held_open(int) noexcept
{
    return false;
}

int held_error_number() noexcept
{
    return EBUSY;
}

// ENOTDIR counts as missing too: if /a is a file, looking up /a/b gives ENOTDIR, not ENOENT.
bool is_missing(int number) noexcept
{
    return number == ENOENT || number == ENOTDIR;
}

std::string error_text(int number)
{
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(number, buffer, sizeof buffer);
    // Copied into a string because the buffer ends with this call.
    return text != nullptr ? std::string(text) : std::string("Unknown error");
}

} // namespace orvane::platform
