#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::publish::s3 {

/// One object's body followed across the attempts of a GET: how much of it the receiver
/// has had, and which object that was (its ETag and length), so that an attempt after a
/// broken connection continues that same object or is refused before a byte of another
/// one reaches the receiver.
class BodyResume {
public:
    /// The headers the next attempt sends: none before a byte has been handed on, else a
    /// range from the first missing byte, and `If-Match` with the object's ETag so that
    /// a store holding another object by now answers 412 instead of its bytes.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> request_headers() const;

    /// Judges the head of a 2xx answer (header names in lower case) before any of its
    /// body is handed on. Nothing when the body continues the object; otherwise why it
    /// does not. A 206 must cover exactly the bytes still missing of an object of the
    /// same length and ETag; a 200 (a store that ignored the range) must be the same
    /// object, and its bytes already handed on are then skipped.
    [[nodiscard]] std::optional<std::string>
    accept(long status, const std::map<std::string, std::string>& headers);

    /// The part of `chunk` the receiver has not had yet; counted as handed on.
    [[nodiscard]] std::string_view take(std::string_view chunk);

    /// Whether the receiver has had every byte of the object, as far as its declared
    /// length tells (an object that declared none is complete when its answer ended).
    [[nodiscard]] bool complete() const;

    /// Whether bytes were handed on and are now relied upon.
    [[nodiscard]] bool begun() const { return m_delivered > 0; }

    [[nodiscard]] std::uint64_t delivered() const { return m_delivered; }

    /// Forgets the object: the next attempt asks for it whole, whatever it is by then.
    void restart();

private:
    std::uint64_t m_delivered = 0;
    std::optional<std::uint64_t> m_total;
    std::string m_etag;
    /// Bytes at the start of the current answer that the receiver already has.
    std::uint64_t m_skip = 0;
};

} // namespace orvane::publish::s3
