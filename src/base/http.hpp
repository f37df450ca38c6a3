#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

/// The launcher's one HTTP client. It is built once at start-up and shared by every
/// thread: the manifest fetch, the downloads, the self-update and the news all go
/// through it, so that they share connections, DNS answers and TLS sessions and all
/// carry the same identity, limits and trust.
namespace orvane {
class RateLimiter;
}

namespace orvane::http {

/// Why a request produced no usable response. The text is for people and logs.
enum class Failure : std::uint8_t {
    network,   ///< resolving, connecting, sending or receiving failed
    timeout,   ///< the caller's overall limit or the connect limit passed
    tls,       ///< the TLS handshake failed or the server's certificate was refused
    redirects, ///< more redirects in a row than the client follows
    too_large, ///< the body (declared or received) passed the caller's cap
    stalled,   ///< no data arrived for the caller's stall limit
    cancelled, ///< the caller's stop token was triggered
    aborted,   ///< the caller's body callback asked to stop
};

struct Error {
    Failure kind;
    std::string text;

    bool operator==(const Error&) const = default;
};

/// The head of the final response (after redirects).
struct Head {
    long status = 0;
    /// The reason phrase as the server sent it; empty over HTTP/2.
    std::string reason;
    std::optional<std::uint64_t> content_length;
    std::optional<std::string> content_range;
    std::optional<std::string> content_type;
};

struct Response {
    Head head;
    std::string body;
};

/// Per-request limits and controls; the defaults impose none.
struct Options {
    /// Limit on the whole exchange, redirects and body included.
    std::optional<std::chrono::milliseconds> timeout{};
    /// Sends "Range: bytes={range_from}-" when above 0.
    std::uint64_t range_from = 0;
    /// The largest body accepted. A larger declared Content-Length fails before the
    /// body is read; a body that grows past it fails as soon as it does.
    std::optional<std::uint64_t> max_body{};
    /// Fails the request when no data arrives for this long, counted from the start
    /// of the request and again from every piece of data received.
    std::optional<std::chrono::milliseconds> stall{};
    /// With `stall` set, also fails the request as stalled when fewer than this many
    /// body bytes arrive in any period of that length, so that a server sending a byte
    /// now and then cannot hold it forever. 0 sets no floor.
    std::uint64_t stall_floor = 0;
    /// Checked while waiting and between pieces of data; a stop fails the request.
    std::stop_token stop{};
    /// The download speed limit this request's body counts against; none when null.
    /// Time spent waiting for the limit is not time the server was silent: the stall
    /// limit and floor judge the server, never our own pacing.
    RateLimiter* limiter = nullptr;
};

/// Called once with the final response's head, before any body. Returning false
/// ends the request at once: `stream` then answers this head without a body.
using HeadFn = std::function<bool(const Head&)>;
/// Called with each piece of the body in order. Returning false fails the request
/// with `Failure::aborted`.
using ChunkFn = std::function<bool(std::string_view)>;

/// Settings fixed when the client is built. The defaults are the launcher's.
struct Config {
    std::string user_agent = "OrvaneLauncher/1.1.0";
    std::chrono::milliseconds connect_timeout{10'000};
    /// Redirects followed in a row; one more fails with `Failure::redirects`.
    int max_redirects = 3;
    /// PEM certificates trusted for TLS; empty means the embedded Mozilla root set.
    std::string roots_pem{};
};

/// Proxy settings as the environment gives them (see `proxies_from_environment`).
struct Proxies {
    std::string http{};
    std::string https{};
    std::string no_proxy{};
};

/// Reads `http_proxy`/`HTTP_PROXY`, `https_proxy`/`HTTPS_PROXY` and
/// `no_proxy`/`NO_PROXY`; the lower-case spelling wins when both are set, and an
/// empty value counts as unset.
[[nodiscard]] Proxies proxies_from_environment();

class Client {
public:
    /// Builds the client, taking its proxies from the environment.
    [[nodiscard]] static tl::expected<std::shared_ptr<Client>, Error> create(Config config = {});
    [[nodiscard]] static tl::expected<std::shared_ptr<Client>, Error> create(Config config,
                                                                            Proxies proxies);

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// GET with the body read into memory. A final status of 400–599 answers its head
    /// with an empty body: no caller uses an error page, and a size cap must not hide
    /// the status.
    [[nodiscard]] tl::expected<Response, Error> get(std::string_view url,
                                                    const Options& options = {}) const;

    /// GET with the body handed to `on_chunk` as it arrives; nothing is buffered.
    /// Answers the final head once the body has ended, or when `on_head` declined it.
    [[nodiscard]] tl::expected<Head, Error> stream(std::string_view url, const Options& options,
                                                   const HeadFn& on_head,
                                                   const ChunkFn& on_chunk) const;

private:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

/// The standard reason phrase of a status ("Not Found"); empty for unknown ones.
[[nodiscard]] std::string_view reason_phrase(long status) noexcept;

/// "HTTP 404 Not Found": the status and its standard reason phrase, as the update
/// engine reports a refused request ("HTTP 599" when the phrase is unknown).
[[nodiscard]] std::string status_text(long status);

} // namespace orvane::http
