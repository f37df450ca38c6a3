/*
 * Makes a TCP connection to a host and port, returns the moment it was established and closes it
 * again. A numeric address is parsed directly; any other host goes through a system lookup. The
 * resulting list is handed to connect_listed together with connect_one, which makes a single
 * attempt. One deadline, set on entry, covers both lookup and connecting, so time spent on the
 * name is no longer there for the connection.
 */
#include "platform/net.hpp"

#include "platform/connect_order.hpp"
#include "platform/name_lookup.hpp"

#include <cerrno>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Closes the socket on every way out of connect_one, success included: only the time is wanted,
// not the connection.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

addrinfo hints(int flags)
{
    addrinfo h{};
    h.ai_family = AF_UNSPEC;
    h.ai_socktype = SOCK_STREAM;
    h.ai_flags = flags;
    return h;
}

/// The system's lookup of a name, which the caller stops waiting for at `deadline`.
AddrInfoPtr resolve_name(const std::string& host, const std::string& service, Clock::time_point deadline)
{
    return AddrInfoPtr(lookup_until(
        deadline,
        [host, service] {
            // The strings are captured by copy because the caller may have stopped waiting while
            // the lookup still runs. AI_ADDRCONFIG leaves out address families this machine has no
            // address for.
            const addrinfo h = hints(AI_NUMERICSERV | AI_ADDRCONFIG);
            addrinfo* result = nullptr;
            if (::getaddrinfo(host.c_str(), service.c_str(), &h, &result) != 0) {
                result = nullptr;
            }
            return result;
        },
        [](addrinfo* result) { ::freeaddrinfo(result); }));
}

AddrInfoPtr resolve(const std::string& host, std::uint16_t port, Clock::time_point deadline)
{
    const std::string service = std::to_string(port);
    // The game server is normally an address, which needs no lookup at all.
    const addrinfo numeric = hints(AI_NUMERICHOST | AI_NUMERICSERV);
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &result) == 0) {
        return AddrInfoPtr(result);
    }
    return resolve_name(host, service, deadline);
}

/// One non-blocking connect; the moment it was established, if it was.
std::optional<Clock::time_point> connect_one(const addrinfo& address, Clock::time_point deadline)
{
    Fd socket{::socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0) {
        return std::nullopt;
    }
    if (::connect(socket.fd, address.ai_addr, address.ai_addrlen) == 0) {
        // Even a non-blocking connect can finish at once, for example to a local address.
        return Clock::now();
    }
    if (errno != EINPROGRESS) {
        return std::nullopt;
    }
    for (;;) {
        // Rounded up: 0.4 ms left becomes a wait of 1 ms, where truncation would give 0 and end
        // the attempt early. It is computed anew on each pass, so an interrupting signal does not
        // extend the limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd p{socket.fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        // Taken before the check below, so that the check does not count towards the time.
        const auto at = Clock::now();
        int error = 0;
        socklen_t length = sizeof error;
        // A refused connection also ends the poll, so a ready socket alone proves nothing;
        // SO_ERROR tells the two apart.
        if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return std::nullopt;
        }
        return at;
    }
}

} // namespace

std::optional<Clock::time_point> tcp_connect(const std::string& host, std::uint16_t port,
                                             std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    const AddrInfoPtr resolved = resolve(host, port, deadline);
    return connect_listed(resolved.get(), connect_one, deadline);
}

} // namespace orvane::platform
