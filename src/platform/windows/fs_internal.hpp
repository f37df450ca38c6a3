#pragma once

// What the file functions of the Windows layer share between their files; not for use
// outside platform/windows/.

#include "platform/fs.hpp"
#include "platform/windows/win32.hpp"

#include <cstdint>
#include <string>

namespace orvane::platform::win_fs {

// The Win32 helpers every file function uses.
using win::fail;
using win::handle_to_int;
using win::int_to_handle;

/// Files the launcher reads stay open to everyone, the game included: it may read,
/// write, rename or delete them meanwhile without being refused.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
/// Files the launcher writes may be read and renamed by others, but not written.
constexpr DWORD kShareWriting = FILE_SHARE_READ | FILE_SHARE_DELETE;

/// What a link refused by `File::Links::refuse` or `create_real_dir` fails with: the
/// Windows counterpart of POSIX's ELOOP.
constexpr DWORD kRefusedLink = ERROR_CANT_RESOLVE_FILENAME;

// Options of the native open (`open_relative`) for reading a file once through.
constexpr ULONG kNonDirectory = 0x00000040;    // FILE_NON_DIRECTORY_FILE
constexpr ULONG kSequentialOnly = 0x00000004;  // FILE_SEQUENTIAL_ONLY

// files_windows.cpp

/// Last-write time in nanoseconds since 1970; times before 1970 read as 0 so that a
/// recorded 0 and a fresh reading agree.
std::uint64_t mtime_ns_of(LARGE_INTEGER last_write);

/// The metadata of the file or folder `handle` is open on.
SysResult<FileInfo> info_of(HANDLE handle);

/// Closes the handle kept in `value` (see `win::handle_to_int`), if any, and leaves -1
/// there.
SysResult<void> close_int_handle(int& value);

// paths_windows.cpp

/// The native form of `relative`, a name below an open folder: taken as it is,
/// component by component, by the file system, so there is no "." or ".." processing;
/// a name that is not relative (a root, a drive, a device, a stream) is refused.
SysResult<std::wstring> relative_name(const wchar_t* relative);

/// Opens `relative` below `folder` (see `relative_name`).
SysResult<win::Handle> open_relative(HANDLE folder, const wchar_t* relative, ACCESS_MASK access,
                                     ULONG options);

// folders_windows.cpp

/// Whether `path` (extended, see `win::extended_path`) names a folder.
bool names_a_folder(const std::wstring& path);

// links_windows.cpp

/// Whether attributes and a reparse tag describe a symbolic link or a junction. Other
/// reparse points (cloud files, deduplicated files) behave as the files they stand for.
bool is_link_tag(DWORD attributes, DWORD tag) noexcept;

/// The attributes and reparse tag of the file `handle` was opened on (with
/// FILE_FLAG_OPEN_REPARSE_POINT, so a link is the link itself).
SysResult<FILE_ATTRIBUTE_TAG_INFO> tag_of(HANDLE handle);

} // namespace orvane::platform::win_fs
