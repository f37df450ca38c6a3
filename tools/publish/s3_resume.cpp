/*
 * Follows how much of an object's body has been handed on, so that a broken GET can continue from
 * there. Each attempt runs in order: request_headers, accept with the answer's head, then take for
 * the chunks; complete afterwards compares the count with the declared length. accept sets m_skip
 * for take, and take advances m_delivered, from which the next request_headers builds its range.
 * When accept returns a reason, that answer's body must not go through take.
 */
#include "s3_resume.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

namespace orvane::publish::s3 {
namespace {

/// A decimal number that is the whole of `text`.
std::optional<std::uint64_t> number(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports overflow as a problem and stops at the first non-digit, so the `end` test
    // refuses text such as "12x".
    if (text.empty() || problem != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

struct ContentRange {
    std::uint64_t first;
    std::uint64_t last;
    std::uint64_t total;
};

/// "bytes FIRST-LAST/TOTAL" with every number given.
std::optional<ContentRange> content_range(std::string_view text)
{
    constexpr std::string_view kUnit = "bytes ";
    if (!text.starts_with(kUnit)) {
        return std::nullopt;
    }
    text.remove_prefix(kUnit.size());
    const std::size_t dash = text.find('-');
    const std::size_t slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return std::nullopt;
    }
    const auto first = number(text.substr(0, dash));
    const auto last = number(text.substr(dash + 1, slash - dash - 1));
    const auto total = number(text.substr(slash + 1));
    if (!first || !last || !total || *first > *last || *last >= *total) {
        return std::nullopt;
    }
    return ContentRange{*first, *last, *total};
}

std::string header(const std::map<std::string, std::string>& headers, const std::string& name)
{
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

} // namespace

std::vector<std::pair<std::string, std::string>> BodyResume::request_headers() const
{
    std::vector<std::pair<std::string, std::string>> headers;
    if (m_delivered == 0) {
        return headers;
    }
    headers.emplace_back("Range", fmt::format("bytes={}-", m_delivered));
    if (!m_etag.empty()) {
        headers.emplace_back("If-Match", m_etag);
    }
    return headers;
}

std::optional<std::string> BodyResume::accept(long status,
                                              const std::map<std::string, std::string>& headers)
{
    // A skip left over from a broken attempt would make take drop wanted bytes of a following 206.
    m_skip = 0;
    const std::string etag = header(headers, "etag");
    const auto length = number(header(headers, "content-length"));
    if (m_delivered == 0) {
        // A fresh start: this answer says which object the bytes belong to.
        m_etag = etag;
        m_total = length;
        if (status == 206) {
            const auto range = content_range(header(headers, "content-range"));
            if (!range || range->first != 0) {
                return "it answered a range that was not asked for";
            }
            // The Content-Length of a 206 covers the range alone; the size of the object stands in
            // Content-Range.
            m_total = range->total;
        }
        return std::nullopt;
    }
    if (!m_etag.empty() && etag != m_etag) {
        return fmt::format("its ETag went from {} to {}", m_etag, etag.empty() ? "none" : etag);
    }
    if (status == 206) {
        const std::string text = header(headers, "content-range");
        const auto range = content_range(text);
        // With 400 of 1000 bytes delivered, "bytes 400-999/1000" is accepted; a range that stops
        // earlier is refused.
        if (!range || range->first != m_delivered || range->last + 1 != range->total ||
            (m_total && range->total != *m_total)) {
            return fmt::format("bytes {}- were asked for and the answer holds \"{}\"", m_delivered,
                               text);
        }
        return std::nullopt;
    }
    if (status == 200) {
        // The store sent the whole object again: the receiver has its start already.
        if (m_total && length && *length != *m_total) {
            return fmt::format("its length went from {} to {}", *m_total, *length);
        }
        m_skip = m_delivered;
        return std::nullopt;
    }
    return fmt::format("a range was answered with status {}", status);
}

std::string_view BodyResume::take(std::string_view chunk)
{
    // With 400 bytes to skip, a chunk of 300 is dropped whole and 100 remain for the next. The
    // result is a view into the caller's buffer and may be empty.
    const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(m_skip, chunk.size()));
    m_skip -= skipped;
    chunk.remove_prefix(skipped);
    m_delivered += chunk.size();
    return chunk;
}

bool BodyResume::complete() const
{
    return !m_total || m_delivered == *m_total;
}

void BodyResume::restart()
{
    *this = BodyResume();
}

} // namespace orvane::publish::s3
