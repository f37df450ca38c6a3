#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// AWS Signature Version 4 for S3 requests. Every S3-compatible store checks the same
/// signature, so the canonical request is built here, in one place, and the request that
/// goes out is built from the very same encoded path and query.
namespace orvane::publish::sigv4 {

/// A request as it will be signed. `path` and the query are raw (not yet encoded): the
/// signer encodes them the way S3 expects, and `encode_path` / `canonical_query` give the
/// same texts for the URL, so that what is signed is what is sent.
struct Request {
    std::string method;
    /// "/bucket/objects/ab/abcd": the path after the host, raw.
    std::string path;
    /// Name and value pairs, raw; the order does not matter.
    std::vector<std::pair<std::string, std::string>> query;
    /// Every header that is signed, "Host" and "X-Amz-Date" included. A name given more
    /// than once is signed as one header with its values joined by commas, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    /// SHA-256 of the body in hex, or "UNSIGNED-PAYLOAD".
    std::string payload_sha256;
};

struct Scope {
    /// "20150830", the date part of the request's X-Amz-Date.
    std::string date;
    std::string region;
    std::string service;
};

/// RFC 3986 encoding as SigV4 wants it: everything but A-Z a-z 0-9 - . _ ~ as %XX with
/// upper-case hex digits; '/' kept when `keep_slash` (object keys in paths).
[[nodiscard]] std::string uri_encode(std::string_view text, bool keep_slash);

/// The path as sent and signed: every segment encoded, slashes kept.
[[nodiscard]] std::string encode_path(std::string_view raw_path);

/// "a=1&b=2": encoded, sorted by name and then value; also what the URL carries.
[[nodiscard]] std::string
canonical_query(const std::vector<std::pair<std::string, std::string>>& query);

/// The canonical request: method, path, query, headers, signed header names, payload hash.
[[nodiscard]] std::string canonical_request(const Request& request);

/// "host;x-amz-date": the lower-case names of the signed headers, sorted.
[[nodiscard]] std::string signed_headers(const Request& request);

/// The string to sign for `canonical`, made at `amz_date` ("20150830T123600Z").
[[nodiscard]] std::string string_to_sign(std::string_view amz_date, const Scope& scope,
                                         std::string_view canonical);

/// The signature in hex: the secret key derived for the scope, applied to the string.
[[nodiscard]] std::string signature(std::string_view secret_key, const Scope& scope,
                                    std::string_view to_sign);

/// The value of the Authorization header for a signed request.
[[nodiscard]] std::string authorization(std::string_view access_key_id, std::string_view secret_key,
                                        std::string_view amz_date, const Scope& scope,
                                        const Request& request);

/// "20150830T123600Z" for a moment in UTC.
[[nodiscard]] std::string amz_date(std::chrono::system_clock::time_point when);

/// HMAC-SHA256 of `message` under `key`, as raw bytes.
[[nodiscard]] std::string hmac_sha256(std::string_view key, std::string_view message);

/// SHA-256 of `bytes` in hex.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

} // namespace orvane::publish::sigv4
