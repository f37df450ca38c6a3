// Renaming and removing files, a read-only flag cleared on the way, and what tells a file
// held for a moment by another program from one the player may not change.
#include "platform/fs.hpp"
#include "platform/fs_detail.hpp"
#include "platform/windows/fs_internal.hpp"

#include "platform/windows/win32.hpp"

namespace orvane::platform {

using namespace win_fs;

namespace {

/// Clears the read-only flag of `path` when it is set; true when it was set and is gone.
/// Windows refuses to replace, delete or write a read-only file, which POSIX does not
/// care about; the launcher owns the files it installs and moves aside.
bool clear_read_only(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
           ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
}

} // namespace

SysResult<void> replace_file(const fs::path& target, const fs::path& temp, std::string_view bytes,
                             Durability durability)
{
    auto written = detail::write_with(temp, File::Mode::write_truncate, bytes, durability,
                                      File::Links::refuse);
    if (!written && written.error().number == static_cast<int>(kRefusedLink) &&
        ::DeleteFileW(win::extended_path(temp).c_str())) {
        // The temp name is ours: a link planted there is dropped, never followed, and the
        // save goes on.
        written = detail::write_with(temp, File::Mode::write_truncate, bytes, durability,
                                     File::Links::refuse);
    }
    if (!written) {
        return written;
    }
    // The rename is written through to the device (MOVEFILE_WRITE_THROUGH), so the
    // folder needs no flush of its own.
    return rename_replace(temp, target);
}

SysResult<void> detail::rename_once(const fs::path& from, const fs::path& to)
{
    constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    const std::wstring source = win::extended_path(from);
    const std::wstring target = win::extended_path(to);
    return retry_while_held(to, [&]() -> SysResult<void> {
        if (::MoveFileExW(source.c_str(), target.c_str(), kFlags)) {
            return {};
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED) {
            // A folder under the target's name is not a file someone holds: never
            // retry it.
            if (names_a_folder(target)) {
                return tl::unexpected(SysError::from_number(ERROR_ALREADY_EXISTS));
            }
            // The launcher owns the game's files: a read-only flag goes and the rename
            // is tried once more; a file that is held open still refuses.
            if (clear_read_only(target) && ::MoveFileExW(source.c_str(), target.c_str(), kFlags)) {
                return {};
            }
        }
        return tl::unexpected(SysError::from_number(static_cast<int>(error)));
    });
}

SysResult<void> rename_replace(const fs::path& from, const fs::path& to)
{
    auto renamed = detail::rename_once(from, to);
    if (!renamed && renamed.error().number == ERROR_NOT_SAME_DEVICE) {
        // A folder of the game moved to another drive behind a junction.
        return move_by_copy(from, to);
    }
    return renamed;
}

bool held_by_another(int number, const fs::path& path)
{
    switch (static_cast<DWORD>(number)) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
        return true;
    case ERROR_ACCESS_DENIED:
        break;
    default:
        return false;
    }
    // "Access denied" is also what a rename over a file someone holds open gets, and
    // what a file that is being deleted while another handle is open answers. It means
    // the player may not write here only when the file is read-only (which the caller
    // clears where the file is ours) or a folder, or when its folder refuses new
    // files to this user (an access rule, a folder under Program Files, Controlled
    // Folder Access).
    const std::wstring name = win::extended_path(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return false;
    }
    const fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) {
        return true;
    }
    win::Handle folder(::CreateFileW(win::extended_path(parent).c_str(), FILE_ADD_FILE, kShareAll,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return folder.valid() || ::GetLastError() != ERROR_ACCESS_DENIED;
}

SysResult<void> flush_files(const std::vector<fs::path>& paths)
{
    // Windows has no flush of a whole volume short of administrator rights. Every file
    // the launcher writes was flushed by its writer before its handle closed
    // (`File::start_write_back`), and its name reached the device when it was renamed
    // into place (MOVEFILE_WRITE_THROUGH); what is left is to make sure each is there.
    for (const fs::path& path : paths) {
        if (::GetFileAttributesW(win::extended_path(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
            return fail();
        }
    }
    return {};
}

SysResult<void> remove_file(const fs::path& path)
{
    const std::wstring name = win::extended_path(path);
    return retry_while_held(path, [&]() -> SysResult<void> {
        if (::DeleteFileW(name.c_str())) {
            return {};
        }
        const DWORD error = ::GetLastError();
        // A file of ours marked read-only (a game file, an old build moved aside) goes
        // as any other.
        if (error == ERROR_ACCESS_DENIED && clear_read_only(name) && ::DeleteFileW(name.c_str())) {
            return {};
        }
        return tl::unexpected(SysError::from_number(static_cast<int>(error)));
    });
}

} // namespace orvane::platform
