#pragma once

// The Windows side of the platform layer talks to Win32 in UTF-16 and to the rest of the
// launcher in UTF-8; the conversions and the few helpers every file needs live here.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/sys_error.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::platform::win {

/// UTF-8 to UTF-16. Invalid sequences become U+FFFD, as Windows itself converts them.
inline std::wstring widen(std::string_view text)
{
    if (text.empty()) {
        return {};
    }
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

/// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
inline std::string narrow(std::wstring_view text)
{
    if (text.empty()) {
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                          nullptr, nullptr);
    return out;
}

/// `path` as every file call of the platform layer hands it to Windows: made absolute
/// and normalised by `GetFullPathNameW` ("/" becomes "\", "." and ".." are resolved,
/// as the extended form no longer does any of that), then put in the extended form
/// ("\\?\C:\...", "\\?\UNC\server\share\..."), which lifts the limit of 260
/// characters. Device paths ("\\.\...") and paths already extended stay as they are.
[[nodiscard]] std::wstring extended_path(const std::filesystem::path& path);

inline SysError last_error()
{
    return SysError::from_number(static_cast<int>(::GetLastError()));
}

inline tl::unexpected<SysError> fail()
{
    return tl::unexpected(last_error());
}

/// The platform headers keep their handles in an `int` shared with the POSIX side.
/// Windows guarantees that kernel handles carry only 32 significant bits (so that 32-
/// and 64-bit processes can exchange them), and INVALID_HANDLE_VALUE maps to -1, the
/// POSIX "no descriptor"; the conversion is therefore lossless.
inline int handle_to_int(HANDLE handle) noexcept
{
    return static_cast<int>(::HandleToLong(handle));
}
inline HANDLE int_to_handle(int value) noexcept
{
    return ::LongToHandle(value);
}

/// Owns one kernel handle; closes it on destruction.
class Handle {
public:
    Handle() noexcept = default;
    explicit Handle(HANDLE handle) noexcept : m_handle(handle) {}
    Handle(Handle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other) {
            reset(std::exchange(other.m_handle, nullptr));
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    [[nodiscard]] HANDLE get() const noexcept { return m_handle; }
    [[nodiscard]] bool valid() const noexcept
    {
        return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE;
    }
    HANDLE release() noexcept { return std::exchange(m_handle, nullptr); }
    void reset(HANDLE handle = nullptr) noexcept
    {
        if (valid()) {
            ::CloseHandle(m_handle);
        }
        m_handle = handle;
    }

private:
    HANDLE m_handle = nullptr;
};

} // namespace orvane::platform::win
