// Folders: an open folder for reading many files below it, listing, creating and
// removing folders, and the space left on a drive.
#include "platform/fs.hpp"
#include "platform/windows/fs_internal.hpp"

#include "platform/windows/win32.hpp"

#include <utility>

namespace orvane::platform {

using namespace win_fs;

namespace win_fs {

bool names_a_folder(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

} // namespace win_fs

SysResult<Folder> Folder::open(const fs::path& path)
{
    win::Handle handle(
        ::CreateFileW(win::extended_path(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                      kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) {
        return fail();
    }
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(handle.get(), FileStandardInfo, &standard,
                                        sizeof standard)) {
        return fail();
    }
    if (!standard.Directory) {
        return tl::unexpected(SysError::from_number(ERROR_DIRECTORY));
    }
    // The folder's final path (links resolved, in the extended form that takes paths of
    // any length); without it, metadata is read through a handle per file instead.
    std::wstring final_path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length = ::GetFinalPathNameByHandleW(
            handle.get(), final_path.data(), static_cast<DWORD>(final_path.size()),
            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            final_path.clear();
            break;
        }
        if (length < final_path.size()) {
            final_path.resize(length);
            break;
        }
        final_path.assign(length, L'\0');
    }
    if (!final_path.starts_with(L"\\\\?\\")) {
        final_path.clear();
    }
    while (!final_path.empty() && final_path.back() == L'\\') {
        final_path.pop_back();
    }
    Folder folder(handle_to_int(handle.release()));
    folder.m_final = std::move(final_path);
    return folder;
}

Folder::Folder(Folder&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_final(std::move(other.m_final))
{
}

Folder& Folder::operator=(Folder&& other) noexcept
{
    if (this != &other) {
        (void)close_int_handle(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_final = std::move(other.m_final);
    }
    return *this;
}

Folder::~Folder()
{
    (void)close_int_handle(m_fd);
}

SysResult<FileInfo> Folder::file_info(const fs::path::value_type* relative) const
{
    auto name = relative_name(relative);
    if (!name) {
        return tl::unexpected(name.error());
    }
    if (m_final.empty()) {
        auto handle = open_relative(int_to_handle(m_fd), name->c_str(), FILE_READ_ATTRIBUTES, 0);
        if (!handle) {
            return tl::unexpected(handle.error());
        }
        return info_of(handle->get());
    }
    // Asked by path, without a handle: the scan reads the metadata of every game file,
    // and a handle per file (created, queried, closed) costs several times the question
    // itself. The path is the open folder's final path, so a folder renamed meanwhile
    // is not followed to its new name; like opening the file, the call follows links.
    std::wstring path;
    path.reserve(m_final.size() + 1 + name->size());
    path.append(m_final).append(L"\\").append(*name);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return fail();
    }
    FileInfo info;
    info.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A name below the game folder is a file or a folder: devices have no such names.
    info.regular = !info.directory && (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    info.size = info.directory
                    ? 0
                    : (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    LARGE_INTEGER written{};
    written.LowPart = data.ftLastWriteTime.dwLowDateTime;
    written.HighPart = static_cast<LONG>(data.ftLastWriteTime.dwHighDateTime);
    info.mtime_ns = mtime_ns_of(written);
    return info;
}

SysResult<File> Folder::open_file(const fs::path::value_type* relative) const
{
    // Read once from start to end: the cache manager may read further ahead.
    auto handle = open_relative(int_to_handle(m_fd), relative, GENERIC_READ,
                                kNonDirectory | kSequentialOnly);
    if (!handle) {
        return tl::unexpected(handle.error());
    }
    return File(handle_to_int(handle->release()));
}

SysResult<std::vector<FolderEntry>> list_folder(const fs::path& path)
{
    WIN32_FIND_DATAW entry{};
    const std::wstring pattern = win::extended_path(path) + L"\\*";
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    std::vector<FolderEntry> entries;
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // An empty folder has not even "." on some file systems.
        if (error == ERROR_FILE_NOT_FOUND) {
            return entries;
        }
        return tl::unexpected(SysError::from_number(static_cast<int>(error)));
    }
    do {
        const std::wstring_view name = entry.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        EntryKind kind = EntryKind::file;
        // With the reparse point attribute, dwReserved0 holds the reparse tag.
        if (is_link_tag(entry.dwFileAttributes, entry.dwReserved0)) {
            kind = EntryKind::link;
        } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            kind = EntryKind::folder;
        } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
            kind = EntryKind::other;
        }
        entries.push_back(FolderEntry{fs::path(std::wstring(name)), kind});
    } while (::FindNextFileW(search, &entry));
    const DWORD error = ::GetLastError();
    ::FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        return tl::unexpected(SysError::from_number(static_cast<int>(error)));
    }
    return entries;
}

SysResult<void> remove_folder(const fs::path& path)
{
    const std::wstring name = win::extended_path(path);
    return retry_while_held(path, [&]() -> SysResult<void> {
        if (!::RemoveDirectoryW(name.c_str())) {
            return fail();
        }
        return {};
    });
}

SysResult<void> create_dirs(const fs::path& path)
{
    if (path.empty()) {
        return {};
    }
    const std::wstring name = win::extended_path(path);
    if (::CreateDirectoryW(name.c_str(), nullptr)) {
        return {};
    }
    DWORD error = ::GetLastError();
    if (error == ERROR_PATH_NOT_FOUND && path.has_relative_path() && path.parent_path() != path) {
        if (auto parent = create_dirs(path.parent_path()); !parent) {
            return parent;
        }
        if (::CreateDirectoryW(name.c_str(), nullptr)) {
            return {};
        }
        error = ::GetLastError();
    }
    // An existing folder (a drive's root among them) is what was asked for.
    if ((error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) && names_a_folder(name)) {
        return {};
    }
    if (error == ERROR_ALREADY_EXISTS) {
        // A file is in the way.
        return tl::unexpected(SysError::from_number(ERROR_DIRECTORY));
    }
    return tl::unexpected(SysError::from_number(static_cast<int>(error)));
}

SysResult<void> create_real_dir(const fs::path& path)
{
    const std::wstring name = win::extended_path(path);
    if (!::CreateDirectoryW(name.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return fail();
    }
    // Whatever is there now, made by us or found, must be a real folder.
    auto kind = entry_kind(path);
    if (!kind) {
        return tl::unexpected(kind.error());
    }
    if (*kind == EntryKind::link) {
        return tl::unexpected(SysError::from_number(kRefusedLink));
    }
    if (*kind != EntryKind::folder) {
        return tl::unexpected(SysError::from_number(ERROR_DIRECTORY));
    }
    return {};
}

SysResult<std::uint64_t> free_space(const fs::path& path)
{
    // The bytes available to this user, quotas included.
    ULARGE_INTEGER available{};
    // The extended form names a folder only with a separator at its end here.
    std::wstring name = win::extended_path(path);
    if (!name.empty() && name.back() != L'\\') {
        name += L'\\';
    }
    if (!::GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr)) {
        return fail();
    }
    return static_cast<std::uint64_t>(available.QuadPart);
}

namespace {

/// Deletes one name, clearing a read-only flag that would refuse it.
bool delete_entry(const std::wstring& path, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        (void)::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return ::RemoveDirectoryW(path.c_str()) != FALSE;
    }
    return ::DeleteFileW(path.c_str()) != FALSE;
}

SysResult<void> remove_contents(const std::wstring& folder)
{
    WIN32_FIND_DATAW entry{};
    const std::wstring pattern = folder + L"\\*";
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            return {};
        }
        return tl::unexpected(SysError::from_number(static_cast<int>(error)));
    }
    SysResult<void> result;
    do {
        const std::wstring_view name = entry.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const std::wstring path = folder + L"\\" + entry.cFileName;
        // A junction or a folder link is removed as a link: what it points to is
        // somewhere else and stays.
        const bool real_folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                 (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        if (real_folder) {
            if (auto inner = remove_contents(path); !inner && result) {
                result = inner;
            }
        }
        if (!delete_entry(path, entry.dwFileAttributes) && result) {
            result = win::fail();
        }
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
    return result;
}

} // namespace

SysResult<void> remove_tree(const fs::path& path)
{
    const std::wstring native = win::extended_path(path);
    const DWORD attributes = ::GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return {};
        }
        return tl::unexpected(SysError::from_number(static_cast<int>(error)));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        if (auto inner = remove_contents(native); !inner) {
            return inner;
        }
    }
    if (!delete_entry(native, attributes)) {
        return fail();
    }
    return {};
}

} // namespace orvane::platform
