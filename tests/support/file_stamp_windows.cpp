/*
 * Reads and sets file identity and times through short-lived handles, converting between FILETIME
 * ticks and nanoseconds since 1970.
 */
#include "support/file_stamp.hpp"

#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
// clang-format on

namespace orvane::test {

FileStamp stamp_of(const std::filesystem::path& path)
{
    // Only attribute access is requested and full sharing granted, so the stamp disturbs other
    // users of the file little. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a
    // directory too.
    HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = file != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file, &info);
    if (file != INVALID_HANDLE_VALUE) {
        ::CloseHandle(file);
    }
    EXPECT_TRUE(ok) << path;
    if (!ok) {
        return {};
    }
    const std::uint64_t index =
        static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    // FILETIME counts 100 ns steps from 1601-01-01, 11644473600 seconds before 1970.
    const std::int64_t ticks = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 |
        info.ftLastWriteTime.dwLowDateTime);
    // 116444736000000000 is 11644473600 seconds in 100 ns steps. A time 15 ticks past it gives
    // 1500 ns.
    return {index, (ticks - 116444736000000000LL) * 100};
}

void set_mtime_ns(const std::filesystem::path& path, std::uint64_t ns)
{
    // The division drops what a tick cannot hold: 1550 ns becomes 15 ticks and reads back as 1500.
    const std::uint64_t ticks = ns / 100 + 116444736000000000ULL;
    // The low half comes first in FILETIME; the cast keeps the lower 32 bits.
    const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // The two null pointers leave the creation and last-access times unchanged.
    const bool ok = file != INVALID_HANDLE_VALUE && ::SetFileTime(file, nullptr, nullptr, &time);
    if (file != INVALID_HANDLE_VALUE) {
        ::CloseHandle(file);
    }
    EXPECT_TRUE(ok) << path;
}

bool can_execute(const std::filesystem::path& path)
{
    return std::filesystem::is_regular_file(path);
}

bool files_carry_execute_rights()
{
    return false;
}

} // namespace orvane::test
