#include "base/utc_time.hpp"

#include <chrono>
#include <fmt/format.h>

namespace orvane::utc {

std::int64_t now() noexcept
{
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string format(std::int64_t seconds)
{
    // The civil date of a day count, by the proleptic Gregorian calendar (Howard
    // Hinnant's days-to-civil): no time zone, no C library, the same on every system.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, rest / 3600,
                       rest / 60 % 60, rest % 60);
}

std::optional<std::int64_t> parse_duration(std::string_view text) noexcept
{
    constexpr std::int64_t kMost = 100LL * 366 * 86400;
    if (text.size() < 2) {
        return std::nullopt;
    }
    std::int64_t unit = 0;
    switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    case 'w': unit = 7 * 86400; break;
    default: return std::nullopt;
    }
    text.remove_suffix(1);
    std::int64_t count = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        count = count * 10 + (c - '0');
        if (count * unit > kMost) {
            return std::nullopt;
        }
    }
    if (count == 0) {
        return std::nullopt;
    }
    return count * unit;
}

} // namespace orvane::utc
