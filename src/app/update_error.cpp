/*
 * Builds the error value that commands and update runs report, and turns it into text for the page
 * and the log. Each factory fixes a kind and reduces its argument to one payload string, with a
 * system number beside it for I/O failures. code() and detail() work their text out from those
 * fields on each call, so no rendered text is stored, and to_json() joins the two into one object.
 */
#include "app/update_error.hpp"

#include "base/json_write.hpp"
#include "base/utc_time.hpp"

#include <fmt/format.h>

namespace orvane {

UpdateError UpdateError::offline(std::string what) { return {Kind::offline, std::move(what)}; }
UpdateError UpdateError::signature() { return {Kind::signature, {}}; }
UpdateError UpdateError::rollback() { return {Kind::rollback, {}}; }
UpdateError UpdateError::manifest(std::string what) { return {Kind::manifest, std::move(what)}; }
UpdateError UpdateError::corrupt(std::string what) { return {Kind::corrupt, std::move(what)}; }
UpdateError UpdateError::game_running(std::string what)
{
    return {Kind::game_running, std::move(what)};
}
UpdateError UpdateError::network(std::string what) { return {Kind::network, std::move(what)}; }
// The message becomes the payload and the number stays beside it, because code() and detail() read
// the payload differently depending on whether the number is zero.
UpdateError UpdateError::io(SysError error)
{
    return {Kind::io, std::move(error.message), error.number};
}
UpdateError UpdateError::busy(std::string_view what) { return {Kind::busy, std::string(what)}; }
UpdateError UpdateError::invalid(std::string what) { return {Kind::invalid, std::move(what)}; }
UpdateError UpdateError::disk_full(std::string what) { return {Kind::disk_full, std::move(what)}; }
// The moment is formatted once, here, so payload(), detail() and the "at" member of to_json()
// carry the same text.
UpdateError UpdateError::expired(std::int64_t until) { return {Kind::expired, utc::format(until)}; }
UpdateError UpdateError::clock(std::int64_t clock_time)
{
    return {Kind::clock, utc::format(clock_time)};
}

std::string_view UpdateError::code() const noexcept
{
    switch (m_kind) {
    case Kind::offline:
        return "offline";
    case Kind::signature:
        return "signature";
    case Kind::rollback:
        return "rollback";
    case Kind::manifest:
        return "manifest";
    case Kind::corrupt:
        return "corrupt";
    case Kind::game_running:
        return "game_running";
    case Kind::network:
        return "network";
    case Kind::io:
        // Number 0 marks a failure that the program described itself, so there is no system error
        // to classify.
        if (m_os_number == 0) {
            return "io";
        }
        // A full disk reported by the system gets the same code as Kind::disk_full; only kind()
        // still tells the two apart.
        switch (platform::classify_error(m_os_number)) {
        case platform::ErrorClass::disk_full:
            return "disk_full";
        case platform::ErrorClass::denied:
            return "denied";
        case platform::ErrorClass::other:
            return "io";
        }
        return "io";
    case Kind::busy:
        return "busy";
    case Kind::invalid:
        return "invalid";
    case Kind::disk_full:
        return "disk_full";
    case Kind::expired:
        return "expired";
    case Kind::clock:
        return "clock";
    }
    // Every enumerator returns inside the switch, so this is reached only by a value outside the
    // enumeration.
    return "invalid";
}

std::string UpdateError::detail() const
{
    switch (m_kind) {
    case Kind::offline:
        return fmt::format("no mirror answered: {}", m_payload);
    case Kind::signature:
        return "the manifest signature is not valid";
    case Kind::rollback:
        return "the manifest is older than one already installed";
    case Kind::manifest:
        return fmt::format("the manifest is malformed: {}", m_payload);
    case Kind::corrupt:
        return fmt::format("a file did not match its hash: {}", m_payload);
    case Kind::game_running:
        return fmt::format("the game is running: {}", m_payload);
    case Kind::network:
        return fmt::format("download failed: {}", m_payload);
    case Kind::io:
        // Without a system number the payload is already the complete message, not a path.
        if (m_os_number == 0) {
            return m_payload;
        }
        // A failure recorded with the path it concerns names it first.
        if (!m_payload.empty()) {
            return fmt::format("{}: {} (os error {})", m_payload, platform::error_text(m_os_number),
                               m_os_number);
        }
        // With no path the text starts at the system's description, e.g. "Is a directory (os error
        // 21)".
        return fmt::format("{} (os error {})", platform::error_text(m_os_number), m_os_number);
    case Kind::busy:
    case Kind::invalid:
        return m_payload;
    case Kind::disk_full:
        return fmt::format("not enough free space: {}", m_payload);
    case Kind::expired:
        return fmt::format("the release information is out of date: it was valid until {}",
                           m_payload);
    case Kind::clock:
        return fmt::format("the computer's clock is wrong: it reads {}", m_payload);
    }
    return m_payload;
}

std::string UpdateError::to_json() const
{
    std::string out = R"({"code":)";
    json::append_string(out, code());
    out += R"(,"detail":)";
    json::append_string(out, detail());
    // For these two kinds the payload is the bare formatted moment, so it goes out without the
    // sentence that detail() puts around it.
    if (m_kind == Kind::expired || m_kind == Kind::clock) {
        out += R"(,"at":)";
        json::append_string(out, m_payload);
    }
    out += '}';
    return out;
}

} // namespace orvane
