/*
 * Measures when a TCP connection to a host and port is established, within a time limit.
 * `tcp_connect` turns the limit into one deadline, which the name lookup and the connection
 * attempts share, so a slow lookup leaves less time to connect. The host is tried as a numeric
 * address first and looked up as a name only if that fails. The resulting list goes to
 * `connect_listed` together with `connect_one`, which makes a single attempt. Failures come back
 * as an empty optional, without a reason.
 */
#include "platform/net.hpp"

#include "platform/connect_order.hpp"
#include "platform/name_lookup.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows/win32.hpp"

#include <memory>

namespace orvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

/// Winsock needs one start per process before any call; it stays started until exit.
bool winsock_ready()
{
    // The static is initialised once, even with several threads calling. A failed start is
    // remembered too and not tried again.
    static const bool ready = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

struct AddrInfoDeleter {
    void operator()(ADDRINFOW* list) const noexcept { ::FreeAddrInfoW(list); }
};
using AddrInfoPtr = std::unique_ptr<ADDRINFOW, AddrInfoDeleter>;

// Closes the socket on every way out of `connect_one`, success included: only the moment of
// connecting is returned, never the connection.
struct Socket {
    SOCKET s = INVALID_SOCKET;
    ~Socket()
    {
        if (s != INVALID_SOCKET) {
            ::closesocket(s);
        }
    }
};

ADDRINFOW hints(int flags)
{
    ADDRINFOW h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = SOCK_STREAM;
    h.ai_protocol = IPPROTO_TCP;
    h.ai_flags = flags;
    return h;
}

/// The system's lookup of a name, which the caller stops waiting for at `deadline`.
AddrInfoPtr resolve_name(const std::wstring& host, const std::wstring& service,
                         Clock::time_point deadline)
{
    // The lookup captures its own copies of both strings, so it does not depend on the caller's
    // once the wait is given up.
    return AddrInfoPtr(lookup_until(
        deadline,
        [host, service] {
            const ADDRINFOW h = hints(AI_ADDRCONFIG);
            ADDRINFOW* result = nullptr;
            if (::GetAddrInfoW(host.c_str(), service.c_str(), &h, &result) != 0) {
                result = nullptr;
            }
            return result;
        },
        [](ADDRINFOW* result) { ::FreeAddrInfoW(result); }));
}

AddrInfoPtr resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline)
{
    const std::wstring name = win::widen(host);
    const std::wstring service = std::to_wstring(port);
    // The game server is normally an address, which needs no lookup at all.
    const ADDRINFOW numeric = hints(AI_NUMERICHOST);
    ADDRINFOW* result = nullptr;
    if (::GetAddrInfoW(name.c_str(), service.c_str(), &numeric, &result) == 0) {
        return AddrInfoPtr(result);
    }
    return resolve_name(name, service, deadline);
}

/// One non-blocking connect; the moment it was established, if it was.
std::optional<Clock::time_point> connect_one(const ADDRINFOW& address, Clock::time_point deadline)
{
    Socket socket{::WSASocketW(address.ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_NO_HANDLE_INHERIT)};
    if (socket.s == INVALID_SOCKET) {
        return std::nullopt;
    }
    u_long non_blocking = 1;
    if (::ioctlsocket(socket.s, FIONBIO, &non_blocking) != 0) {
        return std::nullopt;
    }
    if (::connect(socket.s, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) {
        return Clock::now();
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
        return std::nullopt;
    }
    // Rounded up, so that a remainder below one microsecond still counts as time left instead of
    // becoming zero.
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
        return std::nullopt;
    }
    // select, not WSAPoll: WSAPoll fails to report a refused connection on older Windows.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket.s, &writable);
    FD_SET(socket.s, &failed);
    timeval wait{};
    // For example, 2,500,000 microseconds left become 2 seconds and 500,000 microseconds.
    wait.tv_sec = static_cast<long>(left.count() / 1'000'000);
    wait.tv_usec = static_cast<long>(left.count() % 1'000'000);
    // Winsock ignores the first argument. It reports a failed connect in the third set, not as
    // writable, so both sets are watched.
    const int ready = ::select(0, nullptr, &writable, &failed, &wait);
    if (ready <= 0 || FD_ISSET(socket.s, &failed) || !FD_ISSET(socket.s, &writable)) {
        return std::nullopt;
    }
    // Taken before the error check, so that the check adds nothing to the measured time.
    const auto at = Clock::now();
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socket.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
            0 ||
        error != 0) {
        return std::nullopt;
    }
    return at;
}

} // namespace

std::optional<Clock::time_point> tcp_connect(const std::string& host, std::uint16_t port,
                                             std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    if (!winsock_ready()) {
        return std::nullopt;
    }
    const AddrInfoPtr resolved = resolve(host, port, deadline);
    return connect_listed(resolved.get(), connect_one, deadline);
}

} // namespace orvane::platform
