#include "base/http.hpp"

#include "base/http_roots.hpp"
#include "base/http_transfer.hpp"
#include "base/rate_limit.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <charconv>
#include <curl/curl.h>
#include <deque>
#include <fmt/format.h>
#include <mutex>

namespace orvane::http {
namespace {

using detail::Clock;
using detail::iequals;
using detail::Transfer;

/// libcurl's receive buffer: the most one recv() takes from the socket. The default
/// 16 KiB means a system call per 16 KiB of a game object.
constexpr long kReceiveBuffer = 256L * 1024;

/// `stream` hands the body on in pieces of this size (the last one shorter). libcurl
/// calls back with at most 16 KiB whatever its buffer, and a receiver that writes each
/// piece to a file would make a write() per 16 KiB; system calls are dear on virtual
/// machines. Six downloads hold 6 x 256 KiB here.
constexpr std::size_t kStreamPiece = 256 * 1024;

/// Capacity a response body gets beyond its announced length.
constexpr std::size_t kBodyRoom = 64;

void init_curl_once()
{
    static std::once_flag once;
    // Never cleaned up: the client lives as long as the process.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

Failure classify(CURLcode code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return Failure::timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
        return Failure::tls;
    default:
        return Failure::network;
    }
}

} // namespace

namespace {
struct Context;
}

struct Client::Impl {
    Config config;
    Proxies proxies;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    ~Impl()
    {
        if (share != nullptr) {
            curl_share_cleanup(share);
        }
    }

    tl::expected<Head, Error> run(std::string_view url, const Options& options,
                                  const HeadFn& on_head, const ChunkFn& on_chunk,
                                  std::size_t piece) const;

    /// Sets up one hop's transfer of `url` on `easy`.
    void set_up(CURL* easy, const std::string& url, bool https, curl_slist* headers,
                Context& context, char* error_text) const;
};

namespace {

struct Context {
    Transfer* transfer;
    CURL* easy;
};

size_t header_callback(char* data, size_t size, size_t count, void* user)
{
    auto* context = static_cast<Context*>(user);
    const size_t length = size * count;
    return context->transfer->header_line(context->easy, {data, length}) ? length : 0;
}

size_t write_callback(char* data, size_t size, size_t count, void* user)
{
    auto* context = static_cast<Context*>(user);
    const size_t length = size * count;
    Transfer& transfer = *context->transfer;
    if (!transfer.head_done && !transfer.end_of_headers(context->easy)) {
        return 0;
    }
    return transfer.body({data, length}) ? length : 0;
}

int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Context*>(user)->transfer->keep_going() ? 0 : 1;
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user)
{
    static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user)
{
    static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).unlock();
}

/// The absolute URL a redirect points to, resolved against the URL that sent it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location)
{
    UrlPtr url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    char* text = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    std::string resolved(text);
    curl_free(text);
    return resolved;
}

bool has_scheme(std::string_view url, std::string_view scheme)
{
    return url.size() > scheme.size() + 3 && iequals(url.substr(0, scheme.size()), scheme) &&
           url.substr(scheme.size(), 3) == "://";
}

} // namespace

void Client::Impl::set_up(CURL* e, const std::string& url, bool https, curl_slist* headers,
                          Context& context, char* error_text) const
{
    const std::string& proxy = https ? proxies.https : proxies.http;

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_USERAGENT, config.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(config.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy also stops libcurl from reading the environment on its own.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    if (!proxies.no_proxy.empty()) {
        curl_easy_setopt(e, CURLOPT_NOPROXY, proxies.no_proxy.c_str());
    }
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);

    // Trust the built-in roots only, never the system's folder of certificates.
    curl_blob roots{const_cast<char*>(config.roots_pem.data()), config.roots_pem.size(),
                    CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    // Schannel asks each certificate's revocation server, and fails the connection
    // when it cannot be reached: a firewall, a captive portal or a revocation server's
    // outage would stop every update although the certificate checks out against the
    // built-in roots. Revocation stays checked where an answer comes; only a missing
    // answer is forgiven. OpenSSL, on Linux, checks no revocation and ignores this.
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_OPTIONS,
                     static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));

    if (headers != nullptr) {
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &context);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &context);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, progress_callback);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &context);
}

tl::expected<Head, Error> Client::Impl::run(std::string_view first_url, const Options& options,
                                            const HeadFn& on_head, const ChunkFn& on_chunk,
                                            std::size_t piece) const
{
    const Clock::time_point deadline =
        options.timeout ? Clock::now() + *options.timeout : Clock::time_point::max();
    Transfer transfer(options, on_head, on_chunk, piece);
    std::string url(first_url);

    SlistPtr headers;
    if (options.range_from > 0) {
        const std::string range = fmt::format("Range: bytes={}-", options.range_from);
        headers.reset(curl_slist_append(nullptr, range.c_str()));
        if (!headers) {
            return tl::unexpected(Error{Failure::network, "out of memory"});
        }
    }

    // Redirects are followed here rather than by libcurl so that each hop picks the
    // proxy for its own scheme and only the final response reaches the caller.
    for (int hop = 0;; ++hop) {
        if (options.stop.stop_requested()) {
            return tl::unexpected(Error{Failure::cancelled, "cancelled"});
        }
        const bool https = has_scheme(url, "https");
        if (!https && !has_scheme(url, "http")) {
            return tl::unexpected(Error{Failure::network, fmt::format("unsupported URL: {}", url)});
        }
        EasyPtr easy(curl_easy_init());
        if (!easy) {
            return tl::unexpected(Error{Failure::network, "cannot create a transfer"});
        }
        CURL* e = easy.get();
        Context context{&transfer, e};
        char error_text[CURL_ERROR_SIZE] = {};
        set_up(e, url, https, headers.get(), context, error_text);
        if (options.timeout) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return tl::unexpected(Error{Failure::timeout, "timed out"});
            }
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }

        transfer.start_hop();
        const CURLcode code = curl_easy_perform(e);
        if (code == CURLE_OK && !transfer.head_done && !transfer.redirect && !transfer.declined &&
            !transfer.failure) {
            // The connection closed right after the headers, before their blank line.
            transfer.end_of_headers(e);
        }
        // What arrived before the end, or before a failure that the receiver or the
        // size cap did not cause, is handed on.
        if (!transfer.failure || (transfer.failure->kind != Failure::aborted &&
                                  transfer.failure->kind != Failure::too_large)) {
            transfer.flush();
        }

        if (transfer.failure) {
            return tl::unexpected(std::move(*transfer.failure));
        }
        if (transfer.declined) {
            return std::move(transfer.head);
        }
        if (transfer.redirect) {
            if (hop >= config.max_redirects) {
                return tl::unexpected(Error{
                    Failure::redirects,
                    fmt::format("too many redirects (more than {})", config.max_redirects)});
            }
            auto next = resolve_location(url, transfer.location);
            if (!next) {
                return tl::unexpected(Error{Failure::network, "a redirect without a usable location"});
            }
            url = std::move(*next);
            continue;
        }
        if (code != CURLE_OK) {
            std::string text = error_text[0] != '\0' ? std::string(error_text)
                                                     : std::string(curl_easy_strerror(code));
            return tl::unexpected(Error{classify(code), std::move(text)});
        }
        return std::move(transfer.head);
    }
}

Client::Client(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Client::~Client() = default;

tl::expected<std::shared_ptr<Client>, Error> Client::create(Config config)
{
    return create(std::move(config), proxies_from_environment());
}

tl::expected<std::shared_ptr<Client>, Error> Client::create(Config config, Proxies proxies)
{
    init_curl_once();
    auto impl = std::make_unique<Impl>();
    if (config.roots_pem.empty()) {
        config.roots_pem = std::string(embedded_roots());
    }
    impl->config = std::move(config);
    impl->proxies = std::move(proxies);
    impl->share = curl_share_init();
    if (impl->share == nullptr) {
        return tl::unexpected(Error{Failure::network, "cannot create the connection cache"});
    }
    CURLSH* share = impl->share;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(share, CURLSHOPT_USERDATA, &impl->locks);
    for (const curl_lock_data data :
         {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_CONNECT}) {
        if (curl_share_setopt(share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
            return tl::unexpected(Error{Failure::network, "cannot share connections"});
        }
    }
    return std::shared_ptr<Client>(new Client(std::move(impl)));
}

tl::expected<Response, Error> Client::get(std::string_view url, const Options& options) const
{
    Response response;
    const HeadFn on_head = [&](const Head& head) {
        if (head.status >= 400 && head.status <= 599) {
            return false;
        }
        if (head.content_length) {
            const std::uint64_t cap = options.max_body.value_or(UINT64_MAX);
            // With a little room to spare, so that a reader that pads the body to parse
            // it in place (json::read_in_place) finds the memory it needs.
            response.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
                                      std::min(*head.content_length, cap), std::uint64_t{64} << 20)) +
                                  kBodyRoom);
        }
        return true;
    };
    const ChunkFn on_chunk = [&](std::string_view chunk) {
        response.body.append(chunk);
        return true;
    };
    auto head = m_impl->run(url, options, on_head, on_chunk, 0);
    if (!head) {
        return tl::unexpected(std::move(head).error());
    }
    response.head = std::move(*head);
    return response;
}

tl::expected<Head, Error> Client::stream(std::string_view url, const Options& options,
                                         const HeadFn& on_head, const ChunkFn& on_chunk) const
{
    return m_impl->run(url, options, on_head, on_chunk, kStreamPiece);
}

} // namespace orvane::http
