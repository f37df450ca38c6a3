#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

/// The network seam: what the launcher needs below HTTP.
namespace orvane::platform {

/// Opens one TCP connection to `host` (an IPv4 or IPv6 address, or a name) and `port`
/// and closes it at once without sending anything. Resolving and connecting together
/// get at most `limit`. Answers when the connection was established (steady clock),
/// or nothing when it was not: unresolvable, refused, unreachable or out of time.
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point>
tcp_connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

} // namespace orvane::platform
