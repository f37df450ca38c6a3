#pragma once

#include "s3_config.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

/// A small S3 client for what publishing needs: put, head, list, get and delete objects,
/// and multipart uploads. Requests are signed with Signature V4 here and sent with
/// libcurl; failures that a retry can mend (network errors, 5xx, 429, SlowDown) are
/// retried with growing pauses.
namespace orvane::publish::s3 {

struct Error {
    /// For the operator: "HTTP 403 Forbidden (InvalidAccessKeyId) on PUT s3://b/k".
    std::string text;
    /// The HTTP status, or 0 when no response came.
    long status = 0;
    /// S3's error code from the response body ("NoSuchBucket"), when there was one.
    std::string code{};
};

template <class T> using Result = tl::expected<T, Error>;

/// What an upload sends: bytes in memory, or `length` bytes of a file from `offset`.
struct Body {
    std::string memory{};
    std::optional<std::filesystem::path> file{};
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    [[nodiscard]] std::uint64_t size() const { return file ? length : memory.size(); }
};

struct Listed {
    /// Relative to the destination's prefix: "objects/ab/abcd…".
    std::string key;
    std::uint64_t size = 0;
};

/// What a HEAD request saw.
struct Stat {
    std::uint64_t size = 0;
    /// Lower-case header names.
    std::map<std::string, std::string> headers;
};

/// How patient the client is with a store that fails for a moment.
struct RetryPolicy {
    int attempts = 5;
    std::chrono::milliseconds first_pause{200};
};

/// The most ListObjectsV2 pages one listing reads. At up to 1,000 keys a page that is
/// ten million keys: a hundred times the largest release (100,000 files), with its
/// patches and the releases kept beside it; a store still saying "more" past it is
/// broken, and the listing ends with an error instead of running forever.
inline constexpr std::size_t kMaxListPages = 10'000;

/// Called with bytes that have gone out, for progress (may be taken back after a retry:
/// then it is called with a negative count).
using SentFn = std::function<void(std::int64_t)>;

class Client {
public:
    [[nodiscard]] static tl::expected<std::unique_ptr<Client>, std::string>
    create(Location location, Access access, RetryPolicy retry = {},
           std::size_t max_list_pages = kMaxListPages);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// "s3://bucket/prefix" for messages.
    [[nodiscard]] const std::string& name() const { return m_name; }
    /// The public base URL of the destination on its endpoint (path-style or virtual-hosted).
    [[nodiscard]] std::string base_url() const;

    /// Puts `body` at `relative` with the given headers (Content-Type, Cache-Control…);
    /// `sha256` is the body's SHA-256 in hex, which the store checks.
    [[nodiscard]] Result<void> put(std::string_view relative, const Body& body,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::string& sha256, const SentFn& sent = {}) const;

    /// The object's size and headers; nullopt when it does not exist.
    [[nodiscard]] Result<std::optional<Stat>> head(std::string_view relative) const;

    /// Every object whose key starts with `relative_prefix`, by ListObjectsV2 pages.
    /// Keys the store names outside that prefix are left out (so "live2/…" never counts
    /// as part of "live"). A continuation token given twice, or more pages than
    /// `max_list_pages`, end the listing with an error.
    [[nodiscard]] Result<std::vector<Listed>> list(std::string_view relative_prefix) const;

    /// Streams the object into `sink`, each byte once and in order; returning false
    /// stops early (not an error). A transfer that breaks is continued from its first
    /// missing byte with a range that holds only for the same object (its ETag); a
    /// store that answers with the whole object instead has the part already handed on
    /// skipped. When the object itself changed meanwhile, `restart` (if given) is called
    /// and the object read again from its start; without it, that is an error. A missing
    /// object is an error with status 404.
    [[nodiscard]] Result<void> get(std::string_view relative,
                                   const std::function<bool(std::string_view)>& sink,
                                   const std::function<void()>& restart = {}) const;

    [[nodiscard]] Result<void> remove(std::string_view relative) const;

    /// Whether the bucket exists and these credentials may read it.
    [[nodiscard]] Result<void> probe() const;

    [[nodiscard]] Result<std::string>
    start_multipart(std::string_view relative,
                    const std::vector<std::pair<std::string, std::string>>& headers) const;
    /// The part's ETag.
    [[nodiscard]] Result<std::string> upload_part(std::string_view relative,
                                                  const std::string& upload_id, int number,
                                                  const Body& body, const std::string& sha256,
                                                  const SentFn& sent = {}) const;
    [[nodiscard]] Result<void> complete_multipart(std::string_view relative,
                                                  const std::string& upload_id,
                                                  const std::vector<std::string>& etags) const;
    [[nodiscard]] Result<void> abort_multipart(std::string_view relative,
                                               const std::string& upload_id) const;
    /// Keys (relative) of unfinished multipart uploads under the prefix, with their ids.
    [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> list_multipart() const;

    struct Impl;

private:
    explicit Client(std::unique_ptr<Impl> impl, std::string name);
    std::unique_ptr<Impl> m_impl;
    std::string m_name;
};

/// The text between the first `<tag>` and `</tag>` at or after `from`, XML entities decoded.
[[nodiscard]] std::optional<std::string> xml_value(std::string_view xml, std::string_view tag,
                                                   std::size_t* from = nullptr);

} // namespace orvane::publish::s3
