/*
 * Holds a file on Windows through an open handle whose share mode does the blocking: with only
 * FILE_SHARE_READ granted, opening the file for writing or deletion fails until let_go() closes
 * the handle.
 */
#include "support/file_hold.hpp"

#include "platform/windows/win32.hpp"

#include <gtest/gtest.h>

namespace orvane::test {

FileHold::FileHold(const std::filesystem::path& path)
{
    // The extended form, so that files beyond 260 characters can be held too.
    HANDLE handle = ::CreateFileW(platform::win::extended_path(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "cannot hold " << path << ": " << ::GetLastError();
    m_handle = reinterpret_cast<std::intptr_t>(handle);
}

void FileHold::let_go() noexcept
{
    // INVALID_HANDLE_VALUE is -1 as a pointer, so the header's initial m_handle and the value left
    // here both read as nothing to close.
    HANDLE handle = reinterpret_cast<HANDLE>(std::exchange(m_handle, -1));
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
    }
}

bool holding_blocks_changes()
{
    return true;
}

bool names_ignore_case()
{
    return true;
}

void make_read_only(const std::filesystem::path& path)
{
    const std::wstring name = platform::win::extended_path(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << path;
    // The flag is added to the attributes just read, since SetFileAttributesW replaces the whole
    // set.
    ASSERT_TRUE(::SetFileAttributesW(name.c_str(), attributes | FILE_ATTRIBUTE_READONLY)) << path;
}

} // namespace orvane::test
