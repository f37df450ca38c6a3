#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {

/// A reverse proxy on 127.0.0.1 in front of an S3 store on loopback: passes every request
/// on unchanged (so signatures made for the proxy's address still verify: the store
/// checks the Host header it receives), records each one as "METHOD /path?query" (with "
/// range=bytes=N-" when it asks for a range), and answers chosen requests with an error instead of
/// passing them on.
class S3Proxy {
public:
    /// `upstream_port`: the store's port on 127.0.0.1.
    explicit S3Proxy(int upstream_port);
    ~S3Proxy();
    S3Proxy(const S3Proxy&) = delete;
    S3Proxy& operator=(const S3Proxy&) = delete;

    [[nodiscard]] int port() const { return m_port; }
    /// "http://127.0.0.1:{port}"
    [[nodiscard]] std::string url() const;

    /// The next `times` requests whose "METHOD /path?query" contains `match` are answered
    /// with `status` (and S3's error body) and their connection closed; -1 for every one.
    void fail(std::string match, int times, int status = 500);

    /// The next `times` requests whose "METHOD /path?query" contains `match` are passed on,
    /// and their answer is cut: its head and the first `after` bytes of its body reach the
    /// client, then the connection closes.
    void cut(std::string match, int times, std::size_t after);

    /// Forgets every rule given to `fail` and `cut`.
    void clear_faults();

    /// Keeps the next request whose "METHOD /path?query" contains `match` waiting, not yet
    /// passed on, until `let_go`: the client sees a store that has not answered yet.
    void hold(std::string match);
    /// Waits until a request is being held; false when none came within `limit` (a guard
    /// against a test hanging, not a measure of anything).
    [[nodiscard]] bool wait_until_held(std::chrono::seconds limit = std::chrono::seconds(120));
    /// Passes the held request on, and every later one.
    void let_go();

    /// Every request seen so far, failed ones included, in the order they arrived.
    [[nodiscard]] std::vector<std::string> requests() const;

private:
    struct Rule {
        std::string match;
        int times;
        int status;
        /// Pass the request on and cut the answer's body after this many bytes.
        std::optional<std::size_t> cut{};
    };
    /// What to do with one request: nothing (status 0, no cut), fail it, or cut its answer.
    struct Fault {
        int status = 0;
        std::optional<std::size_t> cut{};
    };
    void accept_loop();
    void serve(int client);
    Fault fault_for(const std::string& line);
    /// Waits while `line` is the request to hold.
    void hold_if_chosen(const std::string& line);

    int m_upstream_port;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::vector<int> m_sockets;
    std::vector<Rule> m_rules;
    std::vector<std::string> m_requests;
    std::condition_variable m_hold_changed;
    std::optional<std::string> m_hold_match;
    bool m_holding = false;
    bool m_let_go = false;
};

} // namespace orvane::test
