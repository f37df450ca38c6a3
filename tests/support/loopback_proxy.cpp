/*
 * One thread accepts connections and gives each its own worker, which reads a request head,
 * records the first line, rewrites the absolute address to a plain path and copies the answer back
 * until the upstream closes. Waits for input go through a poll that looks at `m_stopping` on every
 * tick, which lets the destructor join the threads. `m_mutex` guards the recorded lines, which
 * tests may read while workers still add to them.
 */
#include "support/loopback_proxy.hpp"

#include <arpa/inet.h>
#include <charconv>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::test {
namespace {

// Bounds how long a thread waiting for input takes to notice that the proxy is stopping.
constexpr int kTickMs = 50;

/// Waits until `fd` is readable; false when the proxy is stopping.
bool wait_readable(int fd, const std::atomic<bool>& stopping)
{
    while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kTickMs);
        if (ready > 0) {
            return true;
        }
        // A timeout (0) and an interrupted poll go round again; another error ends the wait as if
        // the proxy were stopping.
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

// `send` may take only part of the data, so the loop continues with the remainder. MSG_NOSIGNAL
// makes a vanished peer a false result instead of a SIGPIPE that would end the test process.
bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

int connect_loopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

} // namespace

LoopbackProxy::LoopbackProxy()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at bind; getsockname then reads it back
    // into `address`.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_listener, 16) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("the test proxy cannot listen on 127.0.0.1");
    }
    m_port = ntohs(address.sin_port);
    // Started last: the loop uses the listener at once, and a throw above must not leave a
    // joinable thread behind.
    m_acceptor = std::thread([this] { accept_loop(); });
}

LoopbackProxy::~LoopbackProxy()
{
    m_stopping = true;
    // The acceptor is joined first. After that nothing adds to `m_workers`, so the loop below can
    // walk it without the lock.
    m_acceptor.join();
    for (auto& worker : m_workers) {
        worker.join();
    }
    ::close(m_listener);
}

std::string LoopbackProxy::url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

std::vector<std::string> LoopbackProxy::request_lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

void LoopbackProxy::accept_loop()
{
    while (wait_readable(m_listener, m_stopping)) {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            std::lock_guard lock(m_mutex);
            m_workers.emplace_back([this, client] { serve(client); });
        }
    }
}

void LoopbackProxy::serve(int client)
{
    std::string head;
    char buffer[16384];
    // The head may arrive in several pieces; reading ends at the blank line or once 65536 bytes
    // are collected.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        if (!wait_readable(client, m_stopping)) {
            ::close(client);
            return;
        }
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(client);
            return;
        }
        head.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string_view text(head);
    const std::string_view line = text.substr(0, text.find("\r\n"));
    {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(line);
    }

    // "GET http://127.0.0.1:PORT/path HTTP/1.1" and nothing beyond this machine.
    constexpr std::string_view kPrefix = "http://127.0.0.1:";
    const auto first_space = line.find(' ');
    const auto last_space = line.rfind(' ');
    int port = 0;
    std::string_view origin_form;
    if (first_space != std::string_view::npos && last_space > first_space) {
        std::string_view uri = line.substr(first_space + 1, last_space - first_space - 1);
        if (uri.starts_with(kPrefix)) {
            uri.remove_prefix(kPrefix.size());
            const auto slash = uri.find('/');
            const auto digits = uri.substr(0, slash);
            std::from_chars(digits.data(), digits.data() + digits.size(), port);
            origin_form = slash == std::string_view::npos ? "/" : uri.substr(slash);
        }
    }
    // The port is still 0 when the line has no two spaces or the address lacks the loopback
    // prefix; such requests get a 502, as does a refused connection.
    const int upstream = port > 0 ? connect_loopback(port) : -1;
    if (upstream < 0) {
        send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        ::close(client);
        return;
    }

    std::string forwarded;
    // Both cuts keep their space, giving "GET " + "/news" + " HTTP/1.1".
    forwarded.append(line.substr(0, first_space + 1)).append(origin_form);
    forwarded.append(line.substr(last_space)).append("\r\n");
    std::string_view rest = text.substr(line.size() + 2);
    while (!rest.starts_with("\r\n") && !rest.empty()) {
        const std::string_view header = rest.substr(0, rest.find("\r\n"));
        // Removes the header and its line break; the minimum keeps this within bounds when the
        // last header has no line break.
        rest.remove_prefix(std::min(rest.size(), header.size() + 2));
        if (!header.starts_with("Proxy-Connection:") && !header.starts_with("Connection:")) {
            forwarded.append(header).append("\r\n");
        }
    }
    // Asking the upstream to close after its answer lets the copy loop take end of stream as the
    // end of the answer, without parsing lengths or chunks.
    forwarded.append("Connection: close\r\n\r\n");

    if (send_all(upstream, forwarded)) {
        while (wait_readable(upstream, m_stopping)) {
            const ssize_t got = ::recv(upstream, buffer, sizeof buffer, 0);
            if (got <= 0 || !send_all(client, std::string_view(buffer, static_cast<std::size_t>(got)))) {
                break;
            }
        }
    }
    ::close(upstream);
    ::close(client);
}

} // namespace orvane::test
