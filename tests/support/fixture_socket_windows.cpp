#include "support/fixture_socket.hpp"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

namespace orvane::test {

void shut_connection(int server_port, int peer_port)
{
    // Sockets are kernel handles, which are multiples of four: every candidate value is
    // asked for its addresses, and anything that is not a socket says so (WSAENOTSOCK).
    for (SOCKET s = 4; s < 0x10000; s += 4) {
        sockaddr_in local{};
        sockaddr_in peer{};
        int length = sizeof local;
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET) {
            continue;
        }
        length = sizeof peer;
        if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
            continue;
        }
        if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == peer_port) {
            ::shutdown(s, SD_BOTH);
        }
    }
}

} // namespace orvane::test
