#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// Points in time as the release format writes them: whole seconds since
/// 1970-01-01T00:00:00Z, leap seconds not counted (Unix time).
namespace orvane::utc {

/// The system clock, in whole seconds since 1970 (negative before it).
[[nodiscard]] std::int64_t now() noexcept;

/// `seconds` as ISO 8601 in UTC, e.g. "2026-12-17T09:30:00Z". Years outside 0000-9999
/// are written with as many digits as they take and a sign when negative; nothing the
/// launcher writes ever goes there.
[[nodiscard]] std::string format(std::int64_t seconds);

/// A moment written as `format` writes it, "YYYY-MM-DDTHH:MM:SSZ", or without the
/// seconds, "YYYY-MM-DDTHH:MMZ": always UTC, always with its `Z`, years 1970 to 9999.
/// Nothing for anything else, a day or time that does not exist among them.
[[nodiscard]] std::optional<std::int64_t> parse(std::string_view text) noexcept;

/// A span of time as a person writes it for a command line: a whole number and one
/// unit, `s`, `m`, `h`, `d` or `w` (`90m`, `14d`). Nothing for anything else, zero
/// and spans over 100 years among them.
[[nodiscard]] std::optional<std::int64_t> parse_duration(std::string_view text) noexcept;

} // namespace orvane::utc
