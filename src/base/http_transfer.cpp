/*
 * Turns libcurl's callbacks for one request into a parsed head, a stream of body pieces and a
 * reason to stop. `start_hop` has to run first, since it sets the stall clock and the floor's
 * first mark. Header lines then fill `head` until a blank line, where `end_of_headers` decides
 * whether the body is wanted; `body` paces, counts and gathers bytes, and `flush` delivers the
 * remainder. When a step returns false, `failure`, `redirect` or `declined` says why.
 */
#include "base/http_transfer.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace orvane::http::detail {
namespace {

/// Under a speed limit, `stream` hands the body on at least this often per second, so
/// that the progress a receiver counts moves evenly rather than a large piece at a time.
constexpr std::uint64_t kLimitedPiecesPerSecond = 16;
/// The smallest piece handed on under a limit: what libcurl delivers at once.
constexpr std::size_t kLimitedPieceMin = 16 * 1024;


std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Other 3xx codes, such as 304, count as final responses even with a Location.
bool is_followed_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

Clock::time_point Transfer::server_now() const
{
    // If 10 s pass, 3 s of them in `paced` and another 2 s paused, this clock advances by 5 s.
    const Clock::duration paused = options.limiter != nullptr
                                       ? options.limiter->paused_total() - paused_before
                                       : Clock::duration{};
    return Clock::now() - paced - paused;
}

void Transfer::start_hop()
{
    head = {};
    location.clear();
    head_done = false;
    redirect = false;
    last_data = server_now();
    // `received` runs on across hops, so the first mark takes the current total and the floor
    // counts only what arrives from here.
    floor.start(last_data, received);
}

bool Transfer::end_of_headers(CURL* easy)
{
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Returning before `head_done` is set matters: otherwise `header_line` would take the real
    // response's headers for trailers.
    if (status >= 100 && status < 200) {
        // An interim response; the real one follows on the same transfer.
        head = {};
        location.clear();
        return true;
    }
    head.status = status;
    if (!location.empty() && is_followed_redirect(status)) {
        // Its body is of no use; the next hop starts on a fresh transfer.
        redirect = true;
        return false;
    }
    head_done = true;
    // The receiver sees the head before the size check, so it also learns of a response that is
    // then refused as too large.
    if (on_head && !on_head(head)) {
        declined = true;
        return false;
    }
    if (options.max_body && head.content_length && *head.content_length > *options.max_body) {
        failure = Error{Failure::too_large, "too large"};
        return false;
    }
    return true;
}

bool Transfer::header_line(CURL* easy, std::string_view line)
{
    last_data = server_now();
    if (head_done) {
        // Trailers after a chunked body; nothing we use.
        return true;
    }
    if (line.starts_with("HTTP/")) {
        head = {};
        location.clear();
        // "HTTP/1.1 404 Not Found": the reason is whatever follows the code.
        const auto code_at = line.find(' ');
        // In the example the space is at 8, so the text from 12 on is taken and its leading space
        // trimmed.
        if (code_at != std::string_view::npos && line.size() > code_at + 4) {
            head.reason = std::string(trim(line.substr(code_at + 4)));
        }
        return true;
    }
    if (trim(line).empty()) {
        return end_of_headers(easy);
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return true;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
        std::uint64_t length = 0;
        const auto* end = value.data() + value.size();
        const auto parsed = std::from_chars(value.data(), end, length);
        // A value that overflows or has trailing text, such as "12, 12", leaves the length unset;
        // `body` still enforces the limit by counting.
        if (parsed.ec == std::errc{} && parsed.ptr == end) {
            head.content_length = length;
        }
    } else if (iequals(name, "content-range")) {
        head.content_range = std::string(value);
    } else if (iequals(name, "content-type")) {
        head.content_type = std::string(value);
    } else if (iequals(name, "location")) {
        location = std::string(value);
    }
    return true;
}

bool Transfer::body(std::string_view chunk)
{
    // The server delivered this piece before we waited for the limit, so the stall
    // clock notes its arrival first.
    last_data = server_now();
    if (options.limiter != nullptr) {
        paced += options.limiter->take(chunk.size(), options.stop);
    }
    received += chunk.size();
    if (options.stall && options.stall_floor > 0) {
        floor.received(last_data, received, *options.stall);
    }
    // The chunk that crosses the limit is dropped whole: with a limit of 100 and 90 received, 20
    // more bytes fail, while exactly 100 pass.
    if (options.max_body && received > *options.max_body) {
        failure = Error{Failure::too_large, "too large"};
        return false;
    }
    if (options.stop.stop_requested()) {
        failure = Error{Failure::cancelled, "cancelled"};
        return false;
    }
    if (!on_chunk) {
        return true;
    }
    const std::size_t size = piece_size();
    // Skips the copy, but only while nothing is pending, or bytes would overtake earlier ones. A
    // size of 0 always lands here.
    if (pending.empty() && chunk.size() >= size) {
        return hand_on(chunk);
    }
    if (pending.capacity() < size) {
        pending.reserve(size);
    }
    pending.append(chunk);
    return pending.size() < size || flush();
}

std::size_t Transfer::piece_size() const
{
    const std::uint64_t rate = options.limiter != nullptr ? options.limiter->rate() : 0;
    if (rate == 0 || piece == 0) {
        return piece;
    }
    // At 1,000,000 bytes per second this gives 62,500; at 100,000 the 6,250 is raised to 16,384. A
    // nonzero `piece` must not be below that minimum, because `std::clamp` needs ordered bounds.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(
        rate / kLimitedPiecesPerSecond, kLimitedPieceMin, piece));
}

bool Transfer::flush()
{
    if (pending.empty() || !on_chunk) {
        return true;
    }
    const bool ok = hand_on(pending);
    // Cleared even after a refusal, so a later flush cannot offer the same bytes twice.
    pending.clear();
    return ok;
}

bool Transfer::hand_on(std::string_view chunk)
{
    if (!on_chunk(chunk)) {
        failure = Error{Failure::aborted, "aborted by the receiver"};
        return false;
    }
    return true;
}

bool Transfer::keep_going()
{
    if (options.stop.stop_requested()) {
        failure = Error{Failure::cancelled, "cancelled"};
        return false;
    }
    const auto now = server_now();
    // The first test catches silence, the second a trickle: one byte every 10 s never exceeds a 30
    // s window, yet falls below a floor of 1000 bytes.
    if (options.stall && (now - last_data > *options.stall ||
                          floor.below(now, received, *options.stall, options.stall_floor))) {
        failure = Error{Failure::stalled, "stalled"};
        return false;
    }
    return true;
}

} // namespace orvane::http::detail
