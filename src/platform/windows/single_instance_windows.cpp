#include "platform/single_instance.hpp"

#include "platform/single_instance_detail.hpp"

#include "platform/windows/held_instances.hpp"
#include "platform/windows/win32.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <sddl.h>
#include <thread>
#include <utility>

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using win::handle_to_int;
using win::int_to_handle;

using detail::kMaxNotice;
using detail::kTaken;
constexpr auto kHolderWait = std::chrono::seconds(1);

// The instances this process holds, as (mutex, pipe) pairs, for a restart to release.
std::mutex g_held_mutex;
std::vector<std::pair<int, int>> g_held;

void hold(int mutex, int pipe)
{
    std::lock_guard lock(g_held_mutex);
    g_held.emplace_back(mutex, pipe);
}

/// Forgets the instance; false when a restart has already closed its handles.
bool forget(int mutex)
{
    std::lock_guard lock(g_held_mutex);
    auto found =
        std::find_if(g_held.begin(), g_held.end(), [&](const auto& h) { return h.first == mutex; });
    if (found == g_held.end()) {
        return false;
    }
    g_held.erase(found);
    return true;
}

/// The user's SID as text ("S-1-5-21-…"), which names and protects the instance.
SysResult<std::wstring> user_sid()
{
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        return win::fail();
    }
    win::Handle token(raw);
    DWORD size = 0;
    (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<std::byte> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return win::fail();
    }
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        return win::fail();
    }
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

/// Only this user may open the mutex and the pipe; nobody else can squat the pipe's
/// name or send a command line.
class OwnerOnly {
public:
    explicit OwnerOnly(const std::wstring& sid)
    {
        const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                   &m_descriptor, nullptr)) {
            m_attributes.nLength = sizeof m_attributes;
            m_attributes.lpSecurityDescriptor = m_descriptor;
            m_attributes.bInheritHandle = FALSE;
        }
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    ~OwnerOnly() { ::LocalFree(m_descriptor); }
    [[nodiscard]] SECURITY_ATTRIBUTES* get() noexcept
    {
        return m_descriptor != nullptr ? &m_attributes : nullptr;
    }

private:
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
    SECURITY_ATTRIBUTES m_attributes{};
};

/// Kernel object names may not hold a backslash; a folder becomes a hash of its path.
std::wstring folder_tag(const fs::path& dir)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (wchar_t c : dir.native()) {
        const wchar_t folded = c == L'/' ? L'\\' : static_cast<wchar_t>(::towlower(c));
        hash = (hash ^ static_cast<std::uint64_t>(folded)) * 0x100000001b3ULL;
    }
    wchar_t text[17];
    for (int i = 15; i >= 0; --i) {
        text[i] = L"0123456789abcdef"[hash & 0xF];
        hash >>= 4;
    }
    text[16] = L'\0';
    return text;
}

SysResult<SingleInstance> claim_named(const std::wstring& base, auto make)
{
    auto sid = user_sid();
    if (!sid) {
        return tl::unexpected(std::move(sid).error());
    }
    const std::wstring name = base + L"-" + *sid;
    // The mutex lives in the session's own namespace ("Local\\"), but pipe names are one
    // namespace for the whole machine: without the session in its name, the same player
    // signed in twice (a remote desktop beside the console) would find the other
    // session's pipe, fail to make its own and start no launcher at all.
    const std::wstring mutex_name = L"Local\\" + name;
    const std::wstring pipe_name = win::instance_pipe_name(name);
    OwnerOnly security(*sid);

    win::Handle mutex(::CreateMutexW(security.get(), FALSE, mutex_name.c_str()));
    if (!mutex.valid()) {
        return win::fail();
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        return make(-1, -1, fs::path(pipe_name));
    }
    // One instance of the pipe, the first and only one: a pipe of that name made by
    // anyone else makes this fail instead of sharing the name with them.
    win::Handle pipe(::CreateNamedPipeW(
        pipe_name.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kMaxNotice + 8, kMaxNotice + 8, 0, security.get()));
    if (!pipe.valid()) {
        return win::fail();
    }
    const int mutex_value = handle_to_int(mutex.release());
    const int pipe_value = handle_to_int(pipe.release());
    hold(mutex_value, pipe_value);
    return make(mutex_value, pipe_value, fs::path(pipe_name));
}

/// One overlapped transfer of exactly `size` bytes, given up at `deadline`.
bool transfer(HANDLE handle, bool write, void* data, DWORD size, Clock::time_point deadline)
{
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        win::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event.valid()) {
            return false;
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        const BOOL done = write ? ::WriteFile(handle, at, size, nullptr, &overlapped)
                                : ::ReadFile(handle, at, size, nullptr, &overlapped);
        if (!done && ::GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const DWORD wait =
            static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        if (::WaitForSingleObject(event.get(), wait) != WAIT_OBJECT_0) {
            ::CancelIoEx(handle, &overlapped);
        }
        DWORD moved = 0;
        if (!::GetOverlappedResult(handle, &overlapped, &moved, TRUE) || moved == 0) {
            return false;
        }
        at += moved;
        size -= moved;
    }
    return true;
}

/// Waits at most `timeout` for a caller on the holder's pipe; true once one is there.
bool connected_within(HANDLE pipe, std::chrono::milliseconds timeout)
{
    win::Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) {
        return false;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    if (::ConnectNamedPipe(pipe, &overlapped)) {
        return true;
    }
    switch (::GetLastError()) {
    case ERROR_PIPE_CONNECTED:
        return true;
    case ERROR_NO_DATA:
        // A caller came and went; make room for the next one.
        ::DisconnectNamedPipe(pipe);
        return false;
    case ERROR_IO_PENDING:
        break;
    default:
        return false;
    }
    if (::WaitForSingleObject(event.get(),
                              static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(
                                  timeout.count(), 0))) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe, &overlapped);
    }
    DWORD ignored = 0;
    return ::GetOverlappedResult(pipe, &overlapped, &ignored, TRUE) != FALSE;
}

} // namespace

namespace win {

std::wstring instance_pipe_name(const std::wstring& name)
{
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) {
        session = ::WTSGetActiveConsoleSessionId();
    }
    return L"\\\\.\\pipe\\" + name + L"-session" + std::to_wstring(session);
}

void release_held_instances() noexcept
{
    std::lock_guard lock(g_held_mutex);
    for (const auto& [mutex, pipe] : g_held) {
        ::CloseHandle(int_to_handle(pipe));
        ::CloseHandle(int_to_handle(mutex));
    }
    g_held.clear();
}

} // namespace win

SysResult<SingleInstance> SingleInstance::claim(std::string_view app_id)
{
    return claim_named(L"orvane-" + win::widen(app_id), [](int lock, int listen, fs::path pipe) {
        return SingleInstance(lock, listen, std::move(pipe));
    });
}

SysResult<SingleInstance> SingleInstance::claim_in(const fs::path& dir, std::string_view app_id)
{
    return claim_named(L"orvane-" + win::widen(app_id) + L"-" + folder_tag(dir),
                       [](int lock, int listen, fs::path pipe) {
                           return SingleInstance(lock, listen, std::move(pipe));
                       });
}

SingleInstance::~SingleInstance()
{
    if (m_lock_fd >= 0 && forget(m_lock_fd)) {
        ::CloseHandle(int_to_handle(m_listen_fd));
        ::CloseHandle(int_to_handle(m_lock_fd));
    }
}

bool SingleInstance::hand_over(std::span<const std::string> args,
                               std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    std::string message = detail::notice_of(args);

    // The holder may still be starting (it has the mutex but not yet its pipe), or be
    // busy with another caller.
    const std::wstring& name = m_socket_path.native();
    win::Handle pipe;
    for (;;) {
        pipe.reset(::CreateFileW(
            name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe.valid()) {
            break;
        }
        const DWORD error = ::GetLastError();
        if ((error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY) ||
            Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The holder brings its window forward as soon as it has read the knock.
    ULONG holder = 0;
    if (::GetNamedPipeServerProcessId(pipe.get(), &holder) && holder != 0) {
        (void)win::allow_foreground(holder);
    }
    if (!transfer(pipe.get(), true, message.data(), static_cast<DWORD>(message.size()), deadline)) {
        return false;
    }
    char answer = 0;
    return transfer(pipe.get(), false, &answer, 1, deadline) && answer == kTaken;
}

bool SingleInstance::wait_for_notice(std::chrono::milliseconds timeout) const
{
    return m_listen_fd >= 0 && connected_within(int_to_handle(m_listen_fd), timeout);
}

std::optional<std::vector<std::string>> SingleInstance::take_notice() const
{
    if (m_listen_fd < 0) {
        return std::nullopt;
    }
    HANDLE pipe = int_to_handle(m_listen_fd);
    if (!connected_within(pipe, std::chrono::milliseconds(0))) {
        return std::nullopt;
    }
    // Whatever happens, the pipe is free for the next caller afterwards.
    struct Disconnect {
        HANDLE pipe;
        ~Disconnect() { ::DisconnectNamedPipe(pipe); }
    } disconnect{pipe};

    // A knock comes from a launcher that is already running, so a short wait is plenty;
    // it keeps a stuck caller from holding up the window.
    const auto deadline = Clock::now() + kHolderWait;
    auto args = detail::read_notice([&](void* data, std::size_t size) {
        return transfer(pipe, false, data, static_cast<DWORD>(size), deadline);
    });
    if (!args) {
        return std::nullopt;
    }
    char taken = kTaken;
    if (!transfer(pipe, true, &taken, 1, deadline)) {
        return std::nullopt;
    }
    // Disconnecting throws away what the caller has not read yet: wait until it has
    // read the answer and closed its end (the read then fails), or the wait is over.
    char rest = 0;
    (void)transfer(pipe, false, &rest, 1, deadline);
    return args;
}

} // namespace orvane::platform
