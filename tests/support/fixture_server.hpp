#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace orvane::test {

/// How the fixture answers one path. The default serves `body` with status 200.
struct Route {
    int status = 200;
    std::string body{};
    /// Objects are served as bytes so that nothing in between is tempted to compress.
    std::string content_type = "application/octet-stream";
    /// Answers a redirect to this address (with `status`, 302 unless set otherwise).
    std::optional<std::string> location{};
    /// Answers 200 with the whole body even when the request asks for a range.
    bool ignore_range = false;
    /// Declares the full length but sends only this many bytes, then closes.
    std::optional<std::size_t> cut_after{};
    /// Appended to the body and counted in its declared length.
    std::string extra{};
    /// After this many body bytes, sends nothing for `stall_for` (or until the server
    /// stops), then the rest.
    std::optional<std::size_t> stall_after{};
    std::chrono::milliseconds stall_for{0};
    /// Sends the body `drip_bytes` at a time, waiting `drip_every` before each piece:
    /// a mirror that never goes quiet for long and still never gets anywhere.
    std::chrono::milliseconds drip_every{0};
    std::size_t drip_bytes = 1;
    /// Waits this long before answering anything.
    std::chrono::milliseconds delay{0};
    /// Closes the connection without answering at all.
    bool drop = false;
    /// Sends the body in chunked encoding, without a declared length.
    bool chunked = false;
    /// Runs on the server's thread when the path is requested, before anything is
    /// answered: a test changes the client's world at that very moment.
    std::function<void()> before{};
};

/// One request as the fixture received it.
struct Recorded {
    std::string path;
    /// Path and query as sent.
    std::string target;
    std::optional<std::string> range;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::steady_clock::time_point at;

    /// The first value of a header, by case-insensitive name.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

/// Certificate and key files for a TLS fixture.
struct TlsFiles {
    std::filesystem::path cert;
    std::filesystem::path key;
};

/// An HTTP server on 127.0.0.1 and a free port, answering GET per path as told and
/// recording every request. Paths without a route answer 404.
class FixtureServer {
public:
    FixtureServer();
    /// The same over TLS with the given certificate.
    explicit FixtureServer(const TlsFiles& tls);
    ~FixtureServer();
    FixtureServer(const FixtureServer&) = delete;
    FixtureServer& operator=(const FixtureServer&) = delete;

    [[nodiscard]] int port() const { return m_port; }
    /// "http://127.0.0.1:{port}{path}" (https for a TLS fixture).
    [[nodiscard]] std::string url(std::string_view path = "") const;

    void set(const std::string& path, Route route);
    void serve(const std::string& path, std::string body) { set(path, Route{.body = std::move(body)}); }
    void status(const std::string& path, int status, std::string body = {});
    /// `path` redirects to "{path}/1", which redirects to "{path}/2", and so on: `hops`
    /// redirects in a row, the last one to `target`.
    void redirect_chain(const std::string& path, int hops, const std::string& target);

    [[nodiscard]] std::vector<Recorded> requests() const;
    [[nodiscard]] std::vector<Recorded> requests(std::string_view path) const;

private:
    void start(std::unique_ptr<httplib::Server> server);
    /// Sleeps for `duration` or until the server stops; false when it stopped.
    bool pause(std::chrono::milliseconds duration);

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    bool m_tls = false;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::map<std::string, Route, std::less<>> m_routes;
    std::vector<Recorded> m_requests;
};

} // namespace orvane::test
