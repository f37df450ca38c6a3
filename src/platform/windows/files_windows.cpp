// Opening, reading and writing files, and reading a file's metadata.
#include "platform/fs.hpp"
#include "platform/windows/fs_internal.hpp"

#include "platform/windows/win32.hpp"

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

namespace orvane::platform {

using namespace win_fs;

namespace {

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

} // namespace

namespace win_fs {

/// The 1601-to-1970 distance in 100-nanosecond intervals.
constexpr std::uint64_t kUnixEpochIntervals = 116444736000000000ULL;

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

SysResult<void> close_int_handle(int& value)
{
    const int taken = std::exchange(value, -1);
    if (taken >= 0 && !::CloseHandle(int_to_handle(taken))) {
        return fail();
    }
    return {};
}

} // namespace win_fs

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

SysResult<void> make_executable(const std::filesystem::path& path)
{
    // Windows runs a program by its name and content; there are no execute bits to set.
    if (::GetFileAttributesW(win::extended_path(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
        return fail();
    }
    return {};
}

} // namespace orvane::platform
