#include "support/fixture_server.hpp"

#include "support/fixture_socket.hpp"

#include <cctype>
#include <charconv>
#include <httplib.h>
#include <stdexcept>

namespace orvane::test {
namespace {

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char can hold; hence the
               // casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

/// The start of an open-ended or closed single range ("bytes=N-" or "bytes=N-M").
std::optional<std::pair<std::size_t, std::optional<std::size_t>>> parse_range(std::string_view v)
{
    if (!v.starts_with("bytes=")) {
        return std::nullopt;
    }
    v.remove_prefix(6);
    const auto dash = v.find('-');
    // A suffix range such as "bytes=-5" has its dash at 0 and is not supported; the caller then
    // serves the whole body.
    if (dash == std::string_view::npos || dash == 0) {
        return std::nullopt;
    }
    std::size_t first = 0;
    if (std::from_chars(v.data(), v.data() + dash, first).ec != std::errc{}) {
        return std::nullopt;
    }
    // Nothing after the dash means up to the end: "bytes=4-" gives 4 and no last position,
    // "bytes=4-7" gives 4 and 7.
    if (dash + 1 == v.size()) {
        return std::pair{first, std::optional<std::size_t>{}};
    }
    std::size_t last = 0;
    if (std::from_chars(v.data() + dash + 1, v.data() + v.size(), last).ec != std::errc{}) {
        return std::nullopt;
    }
    return std::pair{first, std::optional<std::size_t>{last}};
}

} // namespace

std::optional<std::string> Recorded::header(std::string_view name) const
{
    // The first match wins when a header is repeated.
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

FixtureServer::FixtureServer() { start(std::make_unique<httplib::Server>()); }

FixtureServer::FixtureServer(const TlsFiles& tls) : m_tls(true)
{
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    auto server = std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str());
    if (!server->is_valid()) {
        throw std::runtime_error("the TLS fixture cannot load its certificate");
    }
    start(std::move(server));
#else
    // The header-only cpp-httplib of the Windows build has no TLS (it would need OpenSSL).
    (void)tls;
    throw std::runtime_error("this build's test server has no TLS");
#endif
}

void FixtureServer::start(std::unique_ptr<httplib::Server> server)
{
    m_server = std::move(server);
    // Stopping waits for idle kept-alive connections; keep that wait short.
    m_server->set_keep_alive_timeout(1);
    // The handler captures this and runs on the server's threads, so the object must outlive them;
    // the destructor sees to that. Its steps are ordered: record, look up, run the hook, drop,
    // delay, redirect, and only then the body.
    m_server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        // cpp-httplib applies a request's Range to any answer, even a 200; the
        // fixture decides about ranges itself. The request object is the server's
        // own mutable one, handed to us as const.
        const_cast<httplib::Request&>(req).ranges.clear();

        Recorded record{req.path, req.target, std::nullopt, {}, std::chrono::steady_clock::now()};
        for (const auto& [key, value] : req.headers) {
            record.headers.emplace_back(key, value);
        }
        record.range = record.header("Range");

        std::optional<Route> found;
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the lookup, so requests answered with 404 are listed too.
            m_requests.push_back(record);
            if (auto it = m_routes.find(req.path); it != m_routes.end()) {
                // The route is copied so that the lock can be released before the hook and the
                // pauses run. pause() takes the same mutex, and a hook may call set() to change
                // the next answer.
                found = it->second;
            }
        }
        if (!found) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        const Route& route = *found;
        if (route.before) {
            route.before();
        }
        if (route.drop) {
            shut_connection(m_port, req.remote_port);
            return;
        }
        // False means the server is stopping, so no answer is prepared.
        if (route.delay.count() > 0 && !pause(route.delay)) {
            return;
        }
        if (route.location) {
            // A route still at 200 redirects with 302; another status, such as 307, is sent as it
            // is.
            res.status = route.status == 200 ? 302 : route.status;
            res.set_header("Location", *route.location);
            return;
        }

        // Shared, because the content providers below run after this handler has returned and its
        // local route is gone.
        auto content = std::make_shared<std::string>(route.body + route.extra);
        std::size_t first = 0;
        std::size_t length = content->size();
        res.status = route.status;
        if (record.range && !route.ignore_range && route.status == 200) {
            if (auto range = parse_range(*record.range); range && range->first < content->size()) {
                first = range->first;
                // The last position is inclusive and clamped to the body. For 10 bytes,
                // "bytes=4-99" gives first 4, last 9, length 6 and "bytes 4-9/10".
                const std::size_t last =
                    std::min(range->second.value_or(content->size() - 1), content->size() - 1);
                length = last + 1 - first;
                res.status = 206;
                res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(last) + "/" +
                                                    std::to_string(content->size()));
            } else if (range) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(content->size()));
                return;
            }
        }
        if (length == 0 && !route.chunked) {
            // cpp-httplib takes a content provider of length 0 for one of unknown length
            // and calls it until it says it is done, which would keep this thread
            // spinning for as long as the server runs.
            res.set_content(std::string(), route.content_type);
            return;
        }
        // The cut shortens only what is sent, not the length announced: with length 100 and a cut
        // after 40, the client is promised 100 bytes and gets 40.
        const std::size_t send = route.cut_after ? std::min(*route.cut_after, length) : length;
        const std::optional<std::size_t> stall_at = route.stall_after;
        const auto stall_for = route.stall_for;
        const auto drip_every = route.drip_every;
        // At least 1, or the drip loop would never advance.
        const std::size_t drip_bytes = std::max<std::size_t>(route.drip_bytes, 1);
        // Writes the body (or its first `send` bytes) with the route's pause in it.
        auto write_body = [this, content, first, send, stall_at, stall_for, drip_every,
                           drip_bytes](httplib::DataSink& sink) {
            std::size_t at = 0;
            // Dripping takes precedence over a stall. It pauses before each piece, the first
            // included: 10 bytes in pieces of 4 go out as 4, 4 and 2.
            if (drip_every.count() > 0) {
                for (; at < send; at += drip_bytes) {
                    if (!pause(drip_every) ||
                        !sink.write(content->data() + first + at, std::min(drip_bytes, send - at))) {
                        return false;
                    }
                }
                return true;
            }
            // A stall point at or beyond the bytes to send has no effect.
            if (stall_at && *stall_at < send) {
                if (!sink.write(content->data() + first, *stall_at)) {
                    return false;
                }
                at = *stall_at;
                if (!pause(stall_for)) {
                    return false;
                }
            }
            return sink.write(content->data() + first + at, send - at);
        };
        if (route.chunked) {
            res.set_chunked_content_provider(
                route.content_type, [write_body, send, length](std::size_t, httplib::DataSink& sink) {
                    // A chunked answer announces no length, so a cut shows only through the
                    // missing final chunk, which done() would send.
                    if (!write_body(sink) || send < length) {
                        return false;
                    }
                    sink.done();
                    return true;
                });
            return;
        }
        res.set_content_provider(length, route.content_type,
                                 [write_body, send, length](std::size_t, std::size_t,
                                                            httplib::DataSink& sink) {
                                     // Returning false before the declared length
                                     // closes the connection.
                                     return write_body(sink) && send == length;
                                 });
    });
    // Binding here, before the thread starts, makes the port known to url() and lets a failure
    // throw from the constructor.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) {
        throw std::runtime_error("the fixture server cannot listen on 127.0.0.1");
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Construction returns only once the server is running, so tests can connect at once and a
    // prompt stop() finds something to stop.
    while (!m_server->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FixtureServer::~FixtureServer()
{
    {
        // The flag is set under the lock so that a pause about to sleep cannot miss the wake-up.
        // Waking the pauses before stop() and join() keeps a long stall from holding up the
        // destructor.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_server->stop();
    m_thread.join();
}

bool FixtureServer::pause(std::chrono::milliseconds duration)
{
    std::unique_lock lock(m_mutex);
    // True after the full duration, false as soon as the server is stopping; the predicate also
    // absorbs spurious wake-ups.
    return !m_wake.wait_for(lock, duration, [this] { return m_stopping; });
}

std::string FixtureServer::url(std::string_view path) const
{
    return (m_tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port) +
           std::string(path);
}

void FixtureServer::set(const std::string& path, Route route)
{
    std::lock_guard lock(m_mutex);
    // Replaces an earlier route for the path. A request already being answered keeps the copy it
    // took.
    m_routes[path] = std::move(route);
}

void FixtureServer::status(const std::string& path, int status, std::string body)
{
    set(path, Route{.status = status, .body = std::move(body)});
}

void FixtureServer::redirect_chain(const std::string& path, int hops, const std::string& target)
{
    std::string from = path;
    for (int i = 1; i <= hops; ++i) {
        // With path "/a", 3 hops and target "/t", the chain is "/a" to "/a/1" to "/a/2" to "/t".
        // Zero hops set no route.
        const std::string to = i == hops ? target : path + "/" + std::to_string(i);
        set(from, Route{.location = to});
        from = to;
    }
}

std::vector<Recorded> FixtureServer::requests() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy, since handlers may append to the list as soon as the lock is released.
    return m_requests;
}

std::vector<Recorded> FixtureServer::requests(std::string_view path) const
{
    std::lock_guard lock(m_mutex);
    std::vector<Recorded> out;
    for (const auto& r : m_requests) {
        if (r.path == path) {
            out.push_back(r);
        }
    }
    return out;
}

} // namespace orvane::test
