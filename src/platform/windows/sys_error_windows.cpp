#include "platform/sys_error.hpp"

#include "platform/windows/win32.hpp"

namespace orvane::platform {
namespace {

/// ERROR_DISK_QUOTA_EXCEEDED, which MinGW's headers do not name.
constexpr DWORD kDiskQuotaExceeded = 1295;

} // namespace

ErrorClass classify_error(int number) noexcept
{
    switch (static_cast<DWORD>(number)) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    // The player's share of the volume is used up: to the player, the disk is full.
    case kDiskQuotaExceeded:
        return ErrorClass::disk_full;
    // A file that another process holds open (the running game, a virus scanner) still
    // refusing after the retries ends as a sharing violation, which placement reports
    // as game_running; anywhere else it is as much a refusal as a forbidden folder.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return ErrorClass::denied;
    default:
        return ErrorClass::other;
    }
}

bool may_be_held_open(int number) noexcept
{
    switch (static_cast<DWORD>(number)) {
    // Opened without delete sharing, mapped into memory (ERROR_USER_MAPPED_FILE, as a
    // running program's own executable and DLLs are), or with a locked range. "Access
    // denied" is not among them: the file layer asks whether such a refusal comes from
    // a file someone holds (and then ends with a sharing violation) or from a folder
    // the player may not write.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
        return true;
    default:
        return false;
    }
}

int held_error_number() noexcept
{
    return ERROR_SHARING_VIOLATION;
}

bool is_missing(int number) noexcept
{
    switch (static_cast<DWORD>(number)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY: // a file where the path needs a folder
        return true;
    default:
        return false;
    }
}

std::string error_text(int number)
{
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(number), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
        return "Unknown error";
    }
    std::wstring_view text(buffer, length);
    // System messages end with a line break, which the error's own format adds where due.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.remove_suffix(1);
    }
    std::string out = win::narrow(text);
    ::LocalFree(buffer);
    return out.empty() ? std::string("Unknown error") : out;
}

} // namespace orvane::platform
