#include "platform/fs.hpp"
#include "platform/fs_detail.hpp"

#include "platform/windows/win32.hpp"

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>
#include <winternl.h>

namespace orvane::platform {

std::wstring win::extended_path(const fs::path& path)
{
    const std::wstring& text = path.native();
    constexpr std::wstring_view kExtended = L"\\\\?\\";
    constexpr std::wstring_view kDevice = L"\\\\.\\";
    if (text.empty() || text.starts_with(kExtended) || text.starts_with(kDevice)) {
        return text;
    }
    std::wstring full(text.size() + MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()),
                                                full.data(), nullptr);
        if (length == 0) {
            // Left as it is: the call it is meant for reports what is wrong with it.
            return text;
        }
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        // Too small: `length` is the size needed, its terminating zero included.
        full.resize(length);
    }
    // Reserved device names ("NUL", "CON") come back in the device form.
    if (full.starts_with(kExtended) || full.starts_with(kDevice)) {
        return full;
    }
    if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') {
        return std::wstring(L"\\\\?\\UNC\\") + full.substr(2);
    }
    return std::wstring(kExtended) + full;
}

namespace {

using win::fail;
using win::handle_to_int;
using win::int_to_handle;

/// The 1601-to-1970 distance in 100-nanosecond intervals.
constexpr std::uint64_t kUnixEpochIntervals = 116444736000000000ULL;

/// Last-write time in nanoseconds since 1970; times before 1970 read as 0 so that a
/// recorded 0 and a fresh reading agree.
std::uint64_t mtime_ns_of(LARGE_INTEGER last_write)
{
    if (last_write.QuadPart < 0 ||
        static_cast<std::uint64_t>(last_write.QuadPart) < kUnixEpochIntervals) {
        return 0;
    }
    const std::uint64_t since_1970 =
        static_cast<std::uint64_t>(last_write.QuadPart) - kUnixEpochIntervals;
    const std::uint64_t seconds = since_1970 / 10'000'000ULL;
    const std::uint64_t rest = since_1970 % 10'000'000ULL;
    constexpr std::uint64_t kMaxSeconds = UINT64_MAX / 1'000'000'000ULL - 1;
    if (seconds > kMaxSeconds) {
        return UINT64_MAX;
    }
    return seconds * 1'000'000'000ULL + rest * 100ULL;
}

SysResult<FileInfo> info_of(HANDLE handle)
{
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
        return fail();
    }
    FileInfo info;
    info.directory = standard.Directory != FALSE;
    // Devices and pipes are not files a game ships.
    info.regular = !info.directory && ::GetFileType(handle) == FILE_TYPE_DISK;
    info.size = info.directory ? 0 : static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    info.mtime_ns = mtime_ns_of(basic.LastWriteTime);
    return info;
}

/// Files the launcher reads stay open to everyone, the game included: it may read,
/// write, rename or delete them meanwhile without being refused.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
/// Files the launcher writes may be read and renamed by others, but not written.
constexpr DWORD kShareWriting = FILE_SHARE_READ | FILE_SHARE_DELETE;

/// Opens `path` for reading its metadata only. Metadata access never conflicts with the
/// share modes of other handles, so a file the game holds locked still answers.
SysResult<win::Handle> open_for_metadata(const wchar_t* path)
{
    const std::wstring name = win::extended_path(path);
    win::Handle handle(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) {
        return fail();
    }
    return handle;
}

// Opening a name relative to an open folder has no Win32 form; the native call does it
// and is resolved at run time, as every Windows since NT has it in ntdll.
using NtCreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                        PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(NTSTATUS);

struct Native {
    NtCreateFileFn create = nullptr;
    RtlNtStatusToDosErrorFn to_win32 = nullptr;
};

const Native& native()
{
    static const Native functions = [] {
        Native n;
        if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
            n.create = reinterpret_cast<NtCreateFileFn>(
                reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtCreateFile")));
            n.to_win32 = reinterpret_cast<RtlNtStatusToDosErrorFn>(
                reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlNtStatusToDosError")));
        }
        return n;
    }();
    return functions;
}

constexpr ULONG kFileOpen = 0x00000001;        // FILE_OPEN
constexpr ULONG kSynchronousIo = 0x00000020;   // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kNonDirectory = 0x00000040;    // FILE_NON_DIRECTORY_FILE
constexpr ULONG kSequentialOnly = 0x00000004;  // FILE_SEQUENTIAL_ONLY
constexpr ULONG kCaseInsensitive = 0x00000040; // OBJ_CASE_INSENSITIVE

bool is_slash(wchar_t c) noexcept
{
    return c == L'/' || c == L'\\';
}

/// The native form of `relative`, a name below an open folder: taken as it is,
/// component by component, by the file system, so there is no "." or ".." processing;
/// a name that is not relative (a root, a drive, a device, a stream) is refused.
SysResult<std::wstring> relative_name(const wchar_t* relative)
{
    std::wstring name(relative);
    if (name.empty() || is_slash(name[0]) || name.find(L':') != std::wstring::npos) {
        return tl::unexpected(SysError::from_number(ERROR_INVALID_PARAMETER));
    }
    std::replace(name.begin(), name.end(), L'/', L'\\');
    // The extended form of a path takes "." and ".." as they stand, and so does a name
    // relative to an open folder; neither may step out of the folder.
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(name.find(L'\\', start), name.size());
        const std::wstring_view part = std::wstring_view(name).substr(start, end - start);
        if (part == L"." || part == L"..") {
            return tl::unexpected(SysError::from_number(ERROR_INVALID_PARAMETER));
        }
        start = end + 1;
    }
    if (name.size() * sizeof(wchar_t) > 0xFFFE) {
        return tl::unexpected(SysError::from_number(ERROR_FILENAME_EXCED_RANGE));
    }
    return name;
}

/// Object attributes naming `name` below `folder`, without regard to letter case; both
/// must outlive the attributes.
OBJECT_ATTRIBUTES relative_attributes(HANDLE folder, std::wstring& name, UNICODE_STRING& text)
{
    text.Buffer = name.data();
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = folder;
    attributes.ObjectName = &text;
    attributes.Attributes = kCaseInsensitive;
    return attributes;
}

/// Opens `relative` below `folder` (see `relative_name`).
SysResult<win::Handle> open_relative(HANDLE folder, const wchar_t* relative, ACCESS_MASK access,
                                     ULONG options)
{
    auto name = relative_name(relative);
    if (!name) {
        return tl::unexpected(name.error());
    }
    const Native& nt = native();
    if (nt.create == nullptr || nt.to_win32 == nullptr) {
        return tl::unexpected(SysError::from_number(ERROR_CALL_NOT_IMPLEMENTED));
    }
    UNICODE_STRING text{};
    OBJECT_ATTRIBUTES attributes = relative_attributes(folder, *name, text);
    IO_STATUS_BLOCK status{};
    HANDLE handle = nullptr;
    const NTSTATUS result = nt.create(&handle, access | SYNCHRONIZE, &attributes, &status, nullptr,
                                      FILE_ATTRIBUTE_NORMAL, kShareAll, kFileOpen,
                                      options | kSynchronousIo, nullptr, 0);
    if (result < 0) {
        return tl::unexpected(SysError::from_number(static_cast<int>(nt.to_win32(result))));
    }
    return win::Handle(handle);
}

struct OpenWay {
    DWORD access;
    DWORD share;
    DWORD disposition;
};

OpenWay open_way(File::Mode mode)
{
    switch (mode) {
    case File::Mode::read:
        return {GENERIC_READ, kShareAll, OPEN_EXISTING};
    case File::Mode::write_truncate:
        return {GENERIC_WRITE, kShareWriting, CREATE_ALWAYS};
    case File::Mode::write_append:
        // Append-only access makes every write land at the end, even with several
        // writers at once (crash.log, launcher.log), so they must share writing too.
        return {FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, OPEN_ALWAYS};
    case File::Mode::write_keep:
        return {GENERIC_WRITE, kShareWriting, OPEN_ALWAYS};
    case File::Mode::create_new:
        return {GENERIC_WRITE, kShareWriting, CREATE_NEW};
    }
    return {GENERIC_READ, kShareAll, OPEN_EXISTING};
}

/// What a link refused by `File::Links::refuse` or `create_real_dir` fails with: the
/// Windows counterpart of POSIX's ELOOP.
constexpr DWORD kRefusedLink = ERROR_CANT_RESOLVE_FILENAME;

/// Whether attributes and a reparse tag describe a symbolic link or a junction. Other
/// reparse points (cloud files, deduplicated files) behave as the files they stand for.
bool is_link_tag(DWORD attributes, DWORD tag) noexcept
{
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT);
}

/// The attributes and reparse tag of the file `handle` was opened on (with
/// FILE_FLAG_OPEN_REPARSE_POINT, so a link is the link itself).
SysResult<FILE_ATTRIBUTE_TAG_INFO> tag_of(HANDLE handle)
{
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
        return fail();
    }
    return tag;
}

/// Opens the name `path` itself, a link or a junction not followed.
win::Handle open_name(const std::wstring& path, DWORD access)
{
    return win::Handle(::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr));
}

/// Clears the read-only flag of `path` when it is set; true when it was set and is gone.
/// Windows refuses to replace, delete or write a read-only file, which POSIX does not
/// care about; the launcher owns the files it installs and moves aside.
bool clear_read_only(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
           ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
}

bool names_a_folder(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

SysResult<void> close_int_handle(int& value)
{
    const int taken = std::exchange(value, -1);
    if (taken >= 0 && !::CloseHandle(int_to_handle(taken))) {
        return fail();
    }
    return {};
}

} // namespace

SysResult<FileInfo> file_info(const fs::path& path)
{
    return file_info(path.c_str());
}

SysResult<FileInfo> file_info(const fs::path::value_type* native_path)
{
    auto handle = open_for_metadata(native_path);
    if (!handle) {
        return tl::unexpected(handle.error());
    }
    return info_of(handle->get());
}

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

namespace {

/// One attempt at `File::open`.
SysResult<win::Handle> open_once(const std::wstring& path, File::Mode mode, File::Links links)
{
    const OpenWay way = open_way(mode);
    if (links == File::Links::follow) {
        win::Handle handle(::CreateFileW(path.c_str(), way.access, way.share, nullptr,
                                         way.disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!handle.valid()) {
            return fail();
        }
        return handle;
    }
    // The name itself must not be a link (a symbolic link or a junction); links further
    // up the path are the user's business, as on POSIX. The handle that is opened is
    // the one checked, so nothing can put a link there between a check and the open.
    // Nothing is truncated before the check: a link opened as itself would lose its
    // target otherwise.
    const DWORD disposition = way.disposition == CREATE_ALWAYS ? OPEN_ALWAYS : way.disposition;
    // Reading the reparse tag needs the right to read attributes, which append-only
    // access does not include.
    win::Handle handle(::CreateFileW(
        path.c_str(), way.access | FILE_READ_ATTRIBUTES, way.share, nullptr, disposition,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) {
        return fail();
    }
    auto tag = tag_of(handle.get());
    if (!tag) {
        return tl::unexpected(tag.error());
    }
    if (is_link_tag(tag->FileAttributes, tag->ReparseTag)) {
        return tl::unexpected(SysError::from_number(kRefusedLink));
    }
    // Opened with backup semantics, a folder opens too; it is not a file to read or write.
    if ((tag->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return tl::unexpected(SysError::from_number(ERROR_ACCESS_DENIED));
    }
    if (way.disposition == CREATE_ALWAYS) {
        FILE_END_OF_FILE_INFO end{};
        if (!::SetFileInformationByHandle(handle.get(), FileEndOfFileInfo, &end, sizeof end)) {
            return fail();
        }
    }
    return handle;
}

} // namespace

SysResult<File> File::open(const fs::path& path, Mode mode, Links links)
{
    const std::wstring name = win::extended_path(path);
    std::optional<win::Handle> opened;
    auto result = retry_while_held(path, [&]() -> SysResult<void> {
        auto handle = open_once(name, mode, links);
        if (!handle) {
            return tl::unexpected(handle.error());
        }
        opened.emplace(std::move(*handle));
        return {};
    });
    if (!result) {
        return tl::unexpected(result.error());
    }
    return File(handle_to_int(opened->release()));
}

File::File(File&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_pending_error(std::exchange(other.m_pending_error, 0))
{
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        (void)close_int_handle(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_pending_error = std::exchange(other.m_pending_error, 0);
    }
    return *this;
}

File::~File()
{
    (void)close_int_handle(m_fd);
}

SysResult<std::size_t> File::read(std::span<std::byte> buffer)
{
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1U << 30));
    DWORD got = 0;
    if (!::ReadFile(int_to_handle(m_fd), buffer.data(), want, &got, nullptr)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) {
            return std::size_t{0};
        }
        return tl::unexpected(SysError::from_number(static_cast<int>(error)));
    }
    return static_cast<std::size_t>(got);
}

SysResult<void> File::write_all(std::string_view bytes)
{
    return write_all(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

SysResult<void> File::write_all(std::span<const std::byte> bytes)
{
    while (!bytes.empty()) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
        DWORD written = 0;
        if (!::WriteFile(int_to_handle(m_fd), bytes.data(), want, &written, nullptr)) {
            return fail();
        }
        if (written == 0) {
            return tl::unexpected(SysError::from_number(ERROR_WRITE_FAULT));
        }
        bytes = bytes.subspan(written);
    }
    return {};
}

SysResult<void> File::truncate(std::uint64_t size)
{
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(int_to_handle(m_fd), FileEndOfFileInfo, &end, sizeof end)) {
        return fail();
    }
    return {};
}

SysResult<std::uint64_t> File::size() const
{
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(int_to_handle(m_fd), &size)) {
        return fail();
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

SysResult<void> File::flush_to_device()
{
    if (!::FlushFileBuffers(int_to_handle(m_fd))) {
        return fail();
    }
    return {};
}

void File::start_write_back() noexcept
{
    // Windows has no call that starts writing a file out without waiting for it, and
    // opening the file again later to flush it fails on a file a scanner holds: the
    // writer flushes it now, on its own handle. A handle opened for reading may not
    // flush, and has nothing of its own to flush either.
    if (m_fd < 0 || m_pending_error != 0) {
        return;
    }
    if (!::FlushFileBuffers(int_to_handle(m_fd))) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_ACCESS_DENIED) {
            m_pending_error = static_cast<int>(error);
        }
    }
}

SysResult<void> File::close()
{
    const int pending = std::exchange(m_pending_error, 0);
    auto closed = close_int_handle(m_fd);
    if (pending != 0) {
        return tl::unexpected(SysError::from_number(pending));
    }
    return closed;
}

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

SysResult<EntryKind> entry_kind(const fs::path& path)
{
    win::Handle handle = open_name(win::extended_path(path), FILE_READ_ATTRIBUTES);
    if (!handle.valid()) {
        const DWORD error = ::GetLastError();
        if (is_missing(static_cast<int>(error))) {
            return EntryKind::missing;
        }
        return tl::unexpected(SysError::from_number(static_cast<int>(error)));
    }
    auto tag = tag_of(handle.get());
    if (!tag) {
        return tl::unexpected(tag.error());
    }
    if (is_link_tag(tag->FileAttributes, tag->ReparseTag)) {
        return EntryKind::link;
    }
    if ((tag->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return EntryKind::folder;
    }
    return ::GetFileType(handle.get()) == FILE_TYPE_DISK ? EntryKind::file : EntryKind::other;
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

bool same_file_name(std::string_view a, std::string_view b)
{
    if (a == b) {
        return true;
    }
    const std::wstring x = win::widen(a);
    const std::wstring y = win::widen(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                  static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

std::string file_name_key(std::string_view name)
{
    std::wstring wide = win::widen(name);
    if (wide.empty()) {
        return {};
    }
    // The invariant upper-case mapping is the table CompareStringOrdinal ignores case
    // with, one character for one, so equal keys mean equal names.
    std::wstring upper(wide.size(), L'\0');
    const int length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                                       static_cast<int>(wide.size()), upper.data(),
                                       static_cast<int>(upper.size()), nullptr, nullptr, 0);
    if (length <= 0) {
        return std::string(name);
    }
    upper.resize(static_cast<std::size_t>(length));
    return win::narrow(upper);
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

SysResult<void> make_executable(const std::filesystem::path& path)
{
    // Windows runs a program by its name and content; there are no execute bits to set.
    if (::GetFileAttributesW(win::extended_path(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
        return fail();
    }
    return {};
}

namespace {

/// Maps `size` bytes of the open file `file` for reading or for reading and writing.
SysResult<std::byte*> map_view(HANDLE file, std::uint64_t size, bool writable)
{
    win::Handle mapping(::CreateFileMappingW(
        file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, static_cast<DWORD>(size >> 32),
        static_cast<DWORD>(size & 0xFFFFFFFFU), nullptr));
    if (mapping.get() == nullptr) {
        return fail();
    }
    // The view keeps the mapping object alive; its handle is not needed past this point.
    void* data = ::MapViewOfFile(mapping.get(), writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0,
                                 static_cast<SIZE_T>(size));
    if (data == nullptr) {
        return fail();
    }
    return static_cast<std::byte*>(data);
}

} // namespace

SysResult<MappedFile> MappedFile::open_read(const fs::path& path)
{
    auto file = File::open(path, File::Mode::read);
    if (!file) {
        return tl::unexpected(file.error());
    }
    auto size = file->size();
    if (!size) {
        return tl::unexpected(size.error());
    }
    if (*size > SIZE_MAX) {
        return tl::unexpected(SysError::from_number(ERROR_FILE_TOO_LARGE));
    }
    // A file of no bytes cannot be mapped; its mapping is empty.
    if (*size == 0) {
        return MappedFile(std::move(*file), nullptr, 0, false);
    }
    auto data = map_view(int_to_handle(file->m_fd), *size, false);
    if (!data) {
        return tl::unexpected(data.error());
    }
    return MappedFile(std::move(*file), *data, static_cast<std::size_t>(*size), false);
}

SysResult<MappedFile> MappedFile::create(const fs::path& path, std::uint64_t size)
{
    if (size > SIZE_MAX || size > static_cast<std::uint64_t>(INT64_MAX)) {
        return tl::unexpected(SysError::from_number(ERROR_FILE_TOO_LARGE));
    }
    // Whatever stands at the name (a file an interrupted run left, a link planted there)
    // is removed, never followed or written through, and the file is then made new: a
    // name that reappears in between, or could not be removed (a junction), is refused.
    if (auto removed = remove_file(path); !removed && removed.error().number != ERROR_FILE_NOT_FOUND) {
        return tl::unexpected(removed.error());
    }
    const std::wstring name = win::extended_path(path);
    HANDLE handle = INVALID_HANDLE_VALUE;
    auto created = retry_while_held(path, [&]() -> SysResult<void> {
        // A writable mapping needs read access to the file as well.
        handle = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, kShareWriting, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return fail();
        }
        return {};
    });
    if (!created) {
        return tl::unexpected(created.error());
    }
    File file(handle_to_int(handle));
    if (size == 0) {
        return MappedFile(std::move(file), nullptr, 0, true);
    }
    // Setting the end of the file allocates its storage, so a full disk is an error
    // here rather than a fault while the pages are written.
    if (auto sized = file.truncate(size); !sized) {
        return tl::unexpected(sized.error());
    }
    auto data = map_view(handle, size, true);
    if (!data) {
        return tl::unexpected(data.error());
    }
    return MappedFile(std::move(file), *data, static_cast<std::size_t>(size), true);
}

void MappedFile::unmap() noexcept
{
    if (m_data != nullptr) {
        ::UnmapViewOfFile(m_data);
        m_data = nullptr;
        m_size = 0;
    }
}

SysResult<void> MappedFile::flush_to_device()
{
    if (m_data != nullptr && m_writable && !::FlushViewOfFile(m_data, 0)) {
        return fail();
    }
    return m_file.flush_to_device();
}

void MappedFile::start_write_back() noexcept
{
    // Windows cannot start writing pages out without waiting for them, and a flush by
    // a handle opened again later fails on a file a scanner holds: the changed pages
    // are written and flushed here, on the mapping's own handle, before it closes.
    if (m_data != nullptr && m_writable && !::FlushViewOfFile(m_data, 0) &&
        m_file.m_pending_error == 0) {
        m_file.m_pending_error = static_cast<int>(::GetLastError());
    }
    unmap();
    m_file.start_write_back();
}

} // namespace orvane::platform
