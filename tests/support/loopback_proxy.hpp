#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {

/// A forward HTTP proxy on 127.0.0.1 that passes plain GET requests on to loopback
/// servers only and records the request line of each one it saw, e.g.
/// "GET http://127.0.0.1:4711/news HTTP/1.1".
class LoopbackProxy {
public:
    LoopbackProxy();
    ~LoopbackProxy();
    LoopbackProxy(const LoopbackProxy&) = delete;
    LoopbackProxy& operator=(const LoopbackProxy&) = delete;

    [[nodiscard]] int port() const { return m_port; }
    /// "http://127.0.0.1:{port}", as a proxy variable would name it.
    [[nodiscard]] std::string url() const;
    [[nodiscard]] std::vector<std::string> request_lines() const;

private:
    void accept_loop();
    void serve(int client);

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::vector<std::string> m_lines;
};

} // namespace orvane::test
