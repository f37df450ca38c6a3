#include "os.hpp"

#include "platform/windows/win32.hpp"

#include <winsock2.h>

#include <aclapi.h>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <random>
#include <sddl.h>
#include <string>
#include <utility>
#include <vector>

// The publisher's Windows side. Callers compare two outcomes by their POSIX numbers
// (EEXIST, EWOULDBLOCK), as os.hpp promises; every other failure carries the Win32 error.
namespace orvane::publish::os {
namespace {

using platform::win::fail;
using platform::win::handle_to_int;
using platform::win::int_to_handle;

SysResult<void> write_all(HANDLE file, std::string_view bytes)
{
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
        if (!::WriteFile(file, bytes.data(), want, &written, nullptr)) {
            return fail();
        }
        bytes.remove_prefix(written);
    }
    return {};
}

/// The current user's SID as text, for a security descriptor that admits only them.
SysResult<std::wstring> user_sid()
{
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        return fail();
    }
    platform::win::Handle token(raw);
    DWORD size = 0;
    (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<std::byte> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return fail();
    }
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        return fail();
    }
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

std::wstring random_suffix()
{
    std::random_device device;
    const auto value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    wchar_t text[17];
    auto rest = value;
    for (int i = 15; i >= 0; --i) {
        text[i] = L"0123456789abcdef"[rest & 0xF];
        rest >>= 4;
    }
    text[16] = L'\0';
    return text;
}

std::atomic<HANDLE> g_stop_event{nullptr};
std::atomic<HANDLE> g_stopped_event{nullptr};

/// How long a console that is being closed waits for the clean stop. Windows ends the
/// process about five seconds after a close, log-off or shut-down request whatever the
/// handler does, so the wait stays below that.
constexpr DWORD kCloseWait = 4500;

BOOL WINAPI on_console_stop(DWORD kind)
{
    HANDLE event = g_stop_event.load();
    if (event == nullptr) {
        return FALSE;
    }
    switch (kind) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        // The process goes on after these; the server stops on its own time.
        ::SetEvent(event);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // Windows ends the process as soon as this handler returns: wait here until the
        // server has stopped cleanly (connections answered, nothing half-written).
        ::SetEvent(event);
        if (HANDLE stopped = g_stopped_event.load()) {
            (void)::WaitForSingleObject(stopped, kCloseWait);
        }
        return TRUE;
    default:
        return FALSE;
    }
}

/// Flushes every file below `folder` one by one; used where the volume itself may not
/// be flushed (that needs administrator rights).
SysResult<void> flush_files_below(const std::wstring& folder)
{
    WIN32_FIND_DATAW entry{};
    HANDLE search = ::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        return fail();
    }
    SysResult<void> result;
    do {
        const std::wstring_view name = entry.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const std::wstring path = folder + L"\\" + entry.cFileName;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            continue;
        }
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            if (auto inner = flush_files_below(path); !inner && result) {
                result = inner;
            }
            continue;
        }
        platform::win::Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if ((!file.valid() || !::FlushFileBuffers(file.get())) && result) {
            result = fail();
        }
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
    return result;
}

} // namespace

SysResult<void> create_private_file(const fs::path& path, std::string_view content)
{
    auto sid = user_sid();
    if (!sid) {
        return tl::unexpected(std::move(sid).error());
    }
    // Full access for this user only, nothing inherited from the folder.
    const std::wstring sddl = L"D:P(A;;FA;;;" + *sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
        return fail();
    }
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path temp = folder / (L"." + path.filename().native() + L"." + random_suffix());
    HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ::LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) {
        return fail();
    }
    auto result = [&]() -> SysResult<void> {
        if (auto written = write_all(file, content); !written) {
            return written;
        }
        if (!::FlushFileBuffers(file)) {
            return fail();
        }
        return {};
    }();
    ::CloseHandle(file);
    if (result) {
        // Without MOVEFILE_REPLACE_EXISTING the move never replaces an existing name.
        if (!::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
            const DWORD error = ::GetLastError();
            result = tl::unexpected(SysError::from_number(
                error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? EEXIST : static_cast<int>(error)));
        }
    }
    if (!result) {
        (void)::DeleteFileW(temp.c_str());
    }
    return result;
}

SysResult<unsigned> permission_bits(const fs::path& path)
{
    // Windows has access lists, not mode bits. The answer is 0600 when only the owner,
    // the system and administrators may read the file, and 0644 when anyone else may.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                 &owner, nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        return tl::unexpected(SysError::from_number(static_cast<int>(status)));
    }
    unsigned bits = 0600;
    if (dacl == nullptr) {
        bits = 0666; // no access list at all: everyone may do everything
    } else {
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!::GetAce(dacl, i, &ace)) {
                continue;
            }
            const auto* header = static_cast<ACE_HEADER*>(ace);
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
                continue;
            }
            const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            PSID sid = const_cast<DWORD*>(&allowed->SidStart);
            if ((allowed->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) == 0 ||
                (owner != nullptr && ::EqualSid(sid, owner)) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
                ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || ::IsWellKnownSid(sid, WinCreatorOwnerSid)) {
                continue;
            }
            bits = 0644;
            break;
        }
    }
    ::LocalFree(descriptor);
    return bits;
}

void set_listen_options(std::intptr_t socket)
{
    // Windows' SO_REUSEADDR would let another program take over a port we listen on;
    // exclusive use is its way to keep the port our own.
    const BOOL yes = TRUE;
    (void)::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                       reinterpret_cast<const char*>(&yes), sizeof(yes));
}

void clear_socket_error()
{
    ::WSASetLastError(0);
}

bool address_was_in_use()
{
    return ::WSAGetLastError() == WSAEADDRINUSE;
}

int compare_names_ignoring_case(std::u16string_view a, std::u16string_view b)
{
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    const auto length = [](std::u16string_view text) {
        return static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
    };
    switch (::CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.data()), length(a),
                                   reinterpret_cast<const wchar_t*>(b.data()), length(b), TRUE)) {
    case CSTR_LESS_THAN:
        return -1;
    case CSTR_GREATER_THAN:
        return 1;
    case CSTR_EQUAL:
        return 0;
    default:
        // Fails only for bad arguments; then the units themselves decide.
        return a.compare(b);
    }
}

SysResult<void> sync_file_system(const fs::path& path)
{
    // Flushing a whole volume is the POSIX syncfs; Windows allows it to administrators.
    wchar_t volume[MAX_PATH];
    if (::GetVolumePathNameW(path.c_str(), volume, MAX_PATH)) {
        std::wstring device = volume;
        if (device.size() == 3 && device[1] == L':') {
            platform::win::Handle handle(::CreateFileW((L"\\\\.\\" + device.substr(0, 2)).c_str(), GENERIC_WRITE,
                                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                       0, nullptr));
            if (handle.valid() && ::FlushFileBuffers(handle.get())) {
                return {};
            }
        }
    }
    return flush_files_below(path.native());
}

std::uint64_t process_id() { return ::GetCurrentProcessId(); }

SysResult<FileLock> FileLock::take(const fs::path& path)
{
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return fail();
    }
    OVERLAPPED at{};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(file);
        return tl::unexpected(
            SysError::from_number(error == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : static_cast<int>(error)));
    }
    // The lock ends with the handle.
    return FileLock(handle_to_int(file));
}

FileLock::FileLock(FileLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

FileLock::~FileLock()
{
    if (m_fd >= 0) {
        ::CloseHandle(int_to_handle(m_fd));
    }
}

SysResult<ReadAtFile> ReadAtFile::open(const fs::path& path)
{
    // Folders open too (FILE_FLAG_BACKUP_SEMANTICS), so that the caller can tell them
    // from files as it does on POSIX.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return fail();
    }
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard)) {
        const auto error = platform::win::last_error();
        ::CloseHandle(file);
        return tl::unexpected(error);
    }
    const bool regular = !standard.Directory && ::GetFileType(file) == FILE_TYPE_DISK;
    return ReadAtFile(handle_to_int(file), regular ? static_cast<std::uint64_t>(standard.EndOfFile.QuadPart) : 0,
                      regular);
}

ReadAtFile::ReadAtFile(ReadAtFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_size(other.m_size), m_regular(other.m_regular)
{
}

ReadAtFile::~ReadAtFile()
{
    if (m_fd >= 0) {
        ::CloseHandle(int_to_handle(m_fd));
    }
}

SysResult<std::size_t> ReadAtFile::read_at(std::uint64_t offset, std::span<std::byte> buffer) const
{
    // A read with its own offset is safe from several threads on one handle.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1U << 30));
    if (!::ReadFile(int_to_handle(m_fd), buffer.data(), want, &got, &at)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_HANDLE_EOF) {
            return std::size_t{0};
        }
        return tl::unexpected(SysError::from_number(static_cast<int>(error)));
    }
    return static_cast<std::size_t>(got);
}

void block_stop_signals()
{
    // Ctrl+C, Ctrl+Break and closing the console are Windows' stop requests; they set
    // an event that wait_for_stop_signal watches instead of ending the process.
    if (g_stop_event.load() == nullptr) {
        g_stopped_event.store(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        g_stop_event.store(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    }
    ::SetConsoleCtrlHandler(&on_console_stop, TRUE);
}

void stopped_cleanly()
{
    if (HANDLE stopped = g_stopped_event.load()) {
        ::SetEvent(stopped);
    }
}

bool wait_for_stop_signal(std::chrono::milliseconds timeout)
{
    HANDLE event = g_stop_event.load();
    if (event == nullptr) {
        ::Sleep(static_cast<DWORD>(timeout.count()));
        return false;
    }
    return ::WaitForSingleObject(event, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

} // namespace orvane::publish::os
