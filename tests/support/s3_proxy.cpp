/*
 * Stands between a client and a store, with one worker thread per client connection. The worker
 * reads each request's head, records it, looks for a matching fault rule and may hold it before
 * passing it on; a second thread copies the store's answers back. Rules, recorded requests, open
 * sockets and the hold state are shared under one mutex. Shutting sockets down is how blocked
 * threads are woken, both when a connection ends and when the proxy is destroyed.
 */
#include "support/s3_proxy.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::test {
namespace {

bool send_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int connect_loopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

/// The value of a request header (name in lower case), trimmed; empty when absent.
std::string header(const std::string& head, const std::string& name)
{
    std::string lower(head);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The leading line break anchors the name at the start of a line and keeps the request line
    // from matching. The search uses the lowered copy, but the value is cut from the original and
    // keeps its case.
    const auto at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) {
        return {};
    }
    // The 3 counts "\r\n" and ':'. For "range" the value is looked for from at + 8, and
    // "\r\nRange: bytes=5-" gives "bytes=5-".
    const auto start = head.find_first_not_of(' ', at + 3 + name.size());
    return head.substr(start, head.find("\r\n", start) - start);
}

/// Sends `head` (a request without a body) to the store on a connection of its own and
/// passes the answer's head and the first `after` bytes of its body on to `client`.
void relay_cut(int port, const std::string& head, std::size_t after, int client)
{
    const int upstream = connect_loopback(port);
    if (upstream < 0) {
        return;
    }
    std::string got;
    std::size_t body_at = std::string::npos;
    if (send_all(upstream, head.data(), head.size())) {
        char buffer[65536];
        for (;;) {
            if (body_at == std::string::npos) {
                if (const std::size_t end = got.find("\r\n\r\n"); end != std::string::npos) {
                    body_at = end + 4;
                }
            }
            // With a 200-byte head and `after` at 10, reading stops once 210 bytes are in. A read
            // can overshoot, so the send below is limited to the same 210.
            if (body_at != std::string::npos && got.size() >= body_at + after) {
                break;
            }
            const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // An answer whose head never completed is dropped whole; a body shorter than `after` is passed
    // on as far as it came.
    if (body_at != std::string::npos) {
        send_all(client, got.data(), std::min(got.size(), body_at + after));
    }
    ::close(upstream);
}

} // namespace

S3Proxy::S3Proxy(int upstream_port) : m_upstream_port(upstream_port)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the system pick a free port, which getsockname then writes back into addr.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_listener < 0 ||
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listener, 64) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("the S3 proxy cannot listen");
    }
    m_port = ntohs(addr.sin_port);
    // Started last, when the listener and port are ready for the thread to use.
    m_acceptor = std::thread([this] { accept_loop(); });
}

S3Proxy::~S3Proxy()
{
    // A held worker waits on the condition variable, not on a socket, so it must be released first
    // or the joins below would never finish.
    let_go();
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    ::close(m_listener);
    // With the acceptor gone, no worker or socket can be added while the lists are taken over.
    m_acceptor.join();
    std::vector<std::thread> workers;
    {
        const std::lock_guard lock(m_mutex);
        for (int fd : m_sockets) {
            ::shutdown(fd, SHUT_RDWR);
        }
        workers.swap(m_workers);
    }
    // Joined without the mutex, because each worker may need it to finish a request or to remove
    // its sockets.
    for (std::thread& worker : workers) {
        worker.join();
    }
}

std::string S3Proxy::url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void S3Proxy::fail(std::string match, int times, int status)
{
    const std::lock_guard lock(m_mutex);
    m_rules.push_back({std::move(match), times, status});
}

void S3Proxy::cut(std::string match, int times, std::size_t after)
{
    const std::lock_guard lock(m_mutex);
    // Status 0 with a cut length marks a rule whose request still reaches the store.
    m_rules.push_back({std::move(match), times, 0, after});
}

void S3Proxy::clear_faults()
{
    const std::lock_guard lock(m_mutex);
    m_rules.clear();
}

void S3Proxy::hold(std::string match)
{
    const std::lock_guard lock(m_mutex);
    m_hold_match = std::move(match);
    // Arms the hold again; after an earlier let_go the flag would still be true and the next
    // request would pass straight through.
    m_let_go = false;
}

bool S3Proxy::wait_until_held(std::chrono::seconds limit)
{
    std::unique_lock lock(m_mutex);
    return m_hold_changed.wait_for(lock, limit, [this] { return m_holding; });
}

void S3Proxy::let_go()
{
    const std::lock_guard lock(m_mutex);
    m_let_go = true;
    m_hold_match.reset();
    m_hold_changed.notify_all();
}

void S3Proxy::hold_if_chosen(const std::string& line)
{
    std::unique_lock lock(m_mutex);
    if (!m_hold_match || line.find(*m_hold_match) == std::string::npos) {
        return;
    }
    // Cleared at once, so only one request is caught per call to hold. The wait releases the
    // mutex, which let_go and other connections need.
    m_hold_match.reset();
    m_holding = true;
    m_hold_changed.notify_all();
    m_hold_changed.wait(lock, [this] { return m_let_go; });
    m_holding = false;
}

std::vector<std::string> S3Proxy::requests() const
{
    const std::lock_guard lock(m_mutex);
    return m_requests;
}

// Records the line before any rule is tried, so failed requests are listed too. The first matching
// rule with uses left wins: given two rules for "PUT", the second applies only after the first is
// used up. A negative count is never lowered and so never runs out.
S3Proxy::Fault S3Proxy::fault_for(const std::string& line)
{
    const std::lock_guard lock(m_mutex);
    m_requests.push_back(line);
    for (Rule& rule : m_rules) {
        if (rule.times != 0 && line.find(rule.match) != std::string::npos) {
            if (rule.times > 0) {
                --rule.times;
            }
            return Fault{rule.status, rule.cut};
        }
    }
    return Fault{};
}

void S3Proxy::accept_loop()
{
    while (!m_stopping) {
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0) {
            // The destructor sets m_stopping before shutting the listener, so the failed accept is
            // read as the end.
            if (m_stopping) {
                return;
            }
            continue;
        }
        // Socket and worker are added under one lock, so the destructor finds both.
        const std::lock_guard lock(m_mutex);
        m_sockets.push_back(client);
        m_workers.emplace_back([this, client] { serve(client); });
    }
}

void S3Proxy::serve(int client)
{
    const int upstream = connect_loopback(m_upstream_port);
    if (upstream < 0) {
        ::close(client);
        return;
    }
    {
        const std::lock_guard lock(m_mutex);
        m_sockets.push_back(upstream);
    }
    // Answers flow back untouched; requests are read one at a time, since a client sends
    // the next one on a connection only once it has the whole answer to the last.
    std::thread back([client, upstream] {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
            if (n <= 0 || !send_all(client, buffer, static_cast<std::size_t>(n))) {
                break;
            }
        }
        ::shutdown(client, SHUT_RDWR);
    });
    // Bytes received but not yet used: reads do not stop at message borders, so one may bring a
    // head with part of its body.
    std::string pending;
    char buffer[65536];
    for (;;) {
        std::size_t head_end;
        while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                goto done;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string head = pending.substr(0, head_end + 4);
        pending.erase(0, head_end + 4);
        const std::string first = head.substr(0, head.find("\r\n"));
        const std::size_t sp1 = first.find(' ');
        const std::size_t sp2 = first.rfind(' ');
        // Drops the protocol version: "GET /b/k?x=1 HTTP/1.1" has spaces at 3 and 12 and gives
        // "GET /b/k?x=1". With fewer than two spaces the whole line is kept.
        std::string line = first.substr(0, sp2 > sp1 ? sp2 : first.size());
        if (const std::string range = header(head, "range"); !range.empty()) {
            // Added before the rules are tried, so a rule or a hold can also match on the range.
            line += " range=" + range;
        }
        const std::string length = header(head, "content-length");
        std::size_t body_left = length.empty() ? 0 : std::stoull(length);
        const Fault fault = fault_for(line);
        const int status = fault.status;
        // A separate connection is used because the answer thread would pass on everything
        // arriving on `upstream`, leaving no place to cut.
        if (fault.cut) {
            // The answer comes from a connection of its own, cut, and this one ends.
            relay_cut(m_upstream_port, head, *fault.cut, client);
            break;
        }
        if (status == 0) {
            // The request is already recorded here but none of it has been sent, so a test can see
            // it in requests() while it is held.
            hold_if_chosen(line);
        }
        if (status == 0 && !send_all(upstream, head.data(), head.size())) {
            break;
        }
        // The body, passed on or swallowed.
        while (body_left > 0) {
            if (pending.empty()) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    goto done;
                }
                pending.append(buffer, static_cast<std::size_t>(n));
            }
            // With 1000 bytes pending and 300 of the body left, 300 are taken and the other 700
            // stay as the start of the next request.
            const std::size_t take = std::min(body_left, pending.size());
            if (status == 0 && !send_all(upstream, pending.data(), take)) {
                goto done;
            }
            pending.erase(0, take);
            body_left -= take;
        }
        // The injected answer waits until the body is read, because closing a socket with unread
        // data can reset the connection and lose the answer.
        if (status != 0) {
            const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" +
                                     std::string(status >= 500 ? "InternalError" : "AccessDenied") +
                                     "</Code></Error>";
            const std::string answer = "HTTP/1.1 " + std::to_string(status) +
                                       " Injected\r\nContent-Type: application/xml\r\n"
                                       "Content-Length: " +
                                       std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body;
            send_all(client, answer.data(), answer.size());
            break;
        }
    }
done:
    ::shutdown(upstream, SHUT_RDWR);
    ::shutdown(client, SHUT_RDWR);
    // Both shutdowns wake the answer thread. It must end before the descriptors are closed, or it
    // could use a number already given to another socket.
    back.join();
    const std::lock_guard lock(m_mutex);
    // Removed under the lock before closing, so the destructor cannot shut down a reused
    // descriptor.
    std::erase(m_sockets, client);
    std::erase(m_sockets, upstream);
    ::close(client);
    ::close(upstream);
}

} // namespace orvane::test
