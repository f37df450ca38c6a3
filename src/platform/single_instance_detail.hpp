#pragma once

// The hand-over message of the single instance, the same on every system; only the
// channel it travels (a socket, a named pipe) is each system's own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane::platform::detail {

/// A command line larger than this is not a launcher's; the holder stops reading.
constexpr std::uint32_t kMaxNotice = 64 * 1024;
/// The holder's one-byte answer once it has taken a command line.
constexpr char kTaken = '1';

/// What a hand-over sends: the size of what follows, then the number of arguments and
/// each argument's size and bytes, every number 4 bytes in the machine's order. A
/// command line over `kMaxNotice` goes as none at all.
[[nodiscard]] std::string notice_of(std::span<const std::string> args);

/// Reads one notice with `read(data, size)`, which answers whether exactly `size` bytes
/// came, and answers its command line; nothing when it is cut short, larger than
/// `kMaxNotice` or not well formed.
[[nodiscard]] std::optional<std::vector<std::string>>
read_notice(const std::function<bool(void*, std::size_t)>& read);

} // namespace orvane::platform::detail
