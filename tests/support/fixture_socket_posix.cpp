/*
 * Walks the process's open descriptors under /proc/self/fd and shuts down the IPv4 socket whose
 * local and remote ports both match.
 */
#include "support/fixture_socket.hpp"

#include <arpa/inet.h>
#include <charconv>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace orvane::test {

void shut_connection(int server_port, int peer_port)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        const std::string name = entry.path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) {
            continue;
        }
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t length = sizeof local;
        // Descriptors that are not sockets fail this call and are skipped, as are sockets of
        // another address family.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET) {
            continue;
        }
        // The previous call wrote its result size into `length`, so it is set again. Listening
        // sockets have no peer and drop out here.
        length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
            continue;
        }
        if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == peer_port) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
}

} // namespace orvane::test
