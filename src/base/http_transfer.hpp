#pragma once

// One response as libcurl delivers it: its headers read, its body handed on in pieces,
// and the stall rules that end a transfer whose server has gone quiet. Only the client
// (http.cpp) uses this.

#include "base/http.hpp"
#include "base/rate_limit.hpp"

#include <chrono>
#include <cstdint>
#include <curl/curl.h>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::http::detail {

using Clock = std::chrono::steady_clock;

/// Whether `a` and `b` are equal, ASCII letters compared without case.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

/// Follows how many body bytes arrived when, to tell whether fewer than a floor arrived
/// in the last `window`. A mark (a time and the bytes received by then) is taken at
/// most every `window / 32`, so a fast transfer keeps a few dozen of them. Counting
/// from the last mark at or before the period's start can only make the count larger
/// than it was, never smaller: a transfer is never called slow by mistake.
class ProgressFloor {
public:
    void start(Clock::time_point now, std::uint64_t total) { m_marks.assign(1, Mark{now, total}); }

    void received(Clock::time_point now, std::uint64_t total, std::chrono::milliseconds window)
    {
        if (now - m_marks.back().at >= window / 32) {
            m_marks.push_back(Mark{now, total});
        }
    }

    /// Whether fewer than `floor` bytes arrived in the `window` before `now`; never
    /// before the transfer has run that long.
    [[nodiscard]] bool below(Clock::time_point now, std::uint64_t total,
                             std::chrono::milliseconds window, std::uint64_t floor)
    {
        if (floor == 0 || m_marks.empty() || now - m_marks.front().at < window) {
            return false;
        }
        const auto cutoff = now - window;
        while (m_marks.size() >= 2 && m_marks[1].at <= cutoff) {
            m_marks.pop_front();
        }
        return total - m_marks.front().total < floor;
    }

private:
    struct Mark {
        Clock::time_point at;
        std::uint64_t total;
    };
    std::deque<Mark> m_marks;
};

/// One request in flight: what the callbacks need and what they found out.
struct Transfer {
    Transfer(const Options& o, const HeadFn& h, const ChunkFn& c, std::size_t piece_size)
        : options(o), on_head(h), on_chunk(c), piece(piece_size),
          paused_before(o.limiter != nullptr ? o.limiter->paused_total() : Clock::duration{})
    {
    }

    const Options& options;
    const HeadFn& on_head;
    const ChunkFn& on_chunk;
    /// Body bytes are gathered into pieces of this size before `on_chunk` sees them;
    /// 0 hands on every piece as libcurl delivers it.
    const std::size_t piece;
    std::string pending;
    std::uint64_t received = 0;
    Clock::time_point last_data;
    ProgressFloor floor;
    /// Time spent waiting for the speed limit. The stall rules read a clock that stands
    /// still meanwhile, and while the player has paused the transfers (`server_now`), so
    /// that they see only the server's own pace.
    Clock::duration paced{};
    /// The limiter's paused time when this transfer began.
    const Clock::duration paused_before;

    [[nodiscard]] Clock::time_point server_now() const;

    // The response now being received; reset by each status line.
    Head head;
    std::string location;
    bool head_done = false;
    bool redirect = false;
    bool declined = false;
    std::optional<Error> failure;

    void start_hop();

    /// Ends the headers of one response; false stops the transfer.
    bool end_of_headers(CURL* easy);

    bool header_line(CURL* easy, std::string_view line);

    bool body(std::string_view chunk);

    /// The piece size now: under a limit, small enough that the pieces of all transfers
    /// sharing it together come at least `kLimitedPiecesPerSecond` times a second.
    [[nodiscard]] std::size_t piece_size() const;

    /// Hands on what is gathered. Called when a piece is full and when the body ends,
    /// also by a failure, so that the receiver keeps every byte that arrived.
    bool flush();

    bool hand_on(std::string_view chunk);

    bool keep_going();
};

} // namespace orvane::http::detail
