/*
 * Computes AWS Signature Version 4 for a request. authorization ties the steps together:
 * canonical_request renders the request in one fixed form, string_to_sign joins its hash with the
 * time and scope, and signature derives a key from the secret and signs that text. The store
 * rebuilds the same text from what it receives, so the request must be sent with the path, query
 * and headers that were signed. The functions share no state.
 */
#include "s3_sign.hpp"

#include "base/crypto.hpp"
#include "base/utc_time.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>

namespace orvane::publish::sigv4 {
namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    // Maps ASCII letters by hand, so the result does not depend on the locale.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

/// Header values are signed trimmed, with every run of spaces inside made one space.
std::string trimmed(std::string_view value)
{
    std::string out;
    bool space = false;
    for (char c : value) {
        if (c == ' ' || c == '\t') {
            // A blank is remembered and written once another character follows, which drops blanks
            // at the end; the test for empty output drops those at the start. "  a   b " becomes
            // "a b".
            space = !out.empty();
            continue;
        }
        if (space) {
            out.push_back(' ');
            space = false;
        }
        out.push_back(c);
    }
    return out;
}

std::string from_hex(std::string_view hex)
{
    std::string out;
    out.reserve(hex.size() / 2);
    // Needs lower-case hex: "5c" gives 5 * 16 + 12 = 92, while an upper-case letter would yield a
    // wrong number.
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    }
    return out;
}

/// Lower-case name to the values in the order given.
std::map<std::string, std::string> header_map(const Request& request)
{
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : request.headers) {
        // Names are lowered before insertion so that differing spellings meet in one entry: "X-A:
        // 1" and "x-a: 2" become "1,2". The map's sorting by name is the order the signature
        // needs, for both canonical_request and signed_headers.
        auto [it, fresh] = headers.try_emplace(lower(name), trimmed(value));
        if (!fresh) {
            it->second += "," + trimmed(value);
        }
    }
    return headers;
}

} // namespace

std::string sha256_hex(std::string_view bytes)
{
    return crypto::sha256_hex(bytes);
}

std::string hmac_sha256(std::string_view key, std::string_view message)
{
    constexpr std::size_t kBlock = 64;
    // HMAC hashes a key longer than one block first; shorter ones are used as they are. Either is
    // then filled with zero bytes to 64.
    std::string block = key.size() > kBlock ? from_hex(crypto::sha256_hex(key)) : std::string(key);
    block.resize(kBlock, '\0');
    std::string inner(kBlock, '\0');
    std::string outer(kBlock, '\0');
    for (std::size_t i = 0; i < kBlock; ++i) {
        inner[i] = static_cast<char>(block[i] ^ 0x36);
        outer[i] = static_cast<char>(block[i] ^ 0x5c);
    }
    inner.append(message);
    // The digest is turned back into its 32 raw bytes, since HMAC hashes those and not their hex
    // spelling.
    outer += from_hex(crypto::sha256_hex(inner));
    return from_hex(crypto::sha256_hex(outer));
}

std::string uri_encode(std::string_view text, bool keep_slash)
{
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up format as two hex digits: "é" in UTF-8 becomes
    // "%C3%A9". A space becomes "%20", not "+".
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved || (keep_slash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string encode_path(std::string_view raw_path)
{
    // Expects the path unencoded; one encoded beforehand would be encoded twice, turning "%20"
    // into "%2520".
    return raw_path.empty() ? "/" : uri_encode(raw_path, true);
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query)
{
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query) {
        encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
    }
    // Sorted after encoding because encoding changes the order: a raw '/' sorts behind '-', but
    // its "%2F" sorts before it. Equal names are ordered by value.
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) {
            out.push_back('&');
        }
        out += name + "=" + value;
    }
    return out;
}

std::string signed_headers(const Request& request)
{
    std::string out;
    for (const auto& [name, value] : header_map(request)) {
        if (!out.empty()) {
            out.push_back(';');
        }
        out += name;
    }
    return out;
}

std::string canonical_request(const Request& request)
{
    std::string headers;
    for (const auto& [name, value] : header_map(request)) {
        headers += name + ":" + value + "\n";
    }
    // `headers` ends in a newline already, so the one in the format produces the blank line
    // required before the list of signed names.
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, encode_path(request.path),
                       canonical_query(request.query), headers, signed_headers(request),
                       request.payload_sha256);
}

std::string string_to_sign(std::string_view amz_date, const Scope& scope,
                           std::string_view canonical)
{
    return fmt::format("AWS4-HMAC-SHA256\n{}\n{}/{}/{}/aws4_request\n{}", amz_date, scope.date,
                       scope.region, scope.service, crypto::sha256_hex(canonical));
}

std::string signature(std::string_view secret_key, const Scope& scope, std::string_view to_sign)
{
    // Each result is the key of the next step, so the final key holds for this date, region and
    // service alone. The intermediate keys are raw bytes; the last MAC alone is written as hex.
    std::string key = hmac_sha256("AWS4" + std::string(secret_key), scope.date);
    key = hmac_sha256(key, scope.region);
    key = hmac_sha256(key, scope.service);
    key = hmac_sha256(key, "aws4_request");
    const std::string mac = hmac_sha256(key, to_sign);
    return crypto::to_hex(reinterpret_cast<const std::uint8_t*>(mac.data()), mac.size());
}

std::string authorization(std::string_view access_key_id, std::string_view secret_key,
                          std::string_view amz_date, const Scope& scope, const Request& request)
{
    // scope.date has to be the day part of amz_date, or the store will not accept the signature.
    const std::string to_sign = string_to_sign(amz_date, scope, canonical_request(request));
    return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}/{}/{}/aws4_request, SignedHeaders={}, "
                       "Signature={}",
                       access_key_id, scope.date, scope.region, scope.service,
                       signed_headers(request), signature(secret_key, scope, to_sign));
}

// floor cuts to whole seconds, towards the earlier one even for times before the epoch.
std::string amz_date(std::chrono::system_clock::time_point when)
{
    // ISO 8601's basic form: the extended form without its separators.
    std::string text = utc::format(
        std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count());
    std::erase_if(text, [](char c) { return c == '-' || c == ':'; });
    return text;
}

} // namespace orvane::publish::sigv4
