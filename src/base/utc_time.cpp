/*
 * Converts between Unix seconds and fixed-layout UTC text, and turns short spans such as 14d into
 * seconds. Parsing a moment checks the whole shape first, then reads the digits by position, then
 * lets the calendar reject days that do not exist. Both parsers answer with an empty optional when
 * the text does not fit, and no state is kept between calls.
 */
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
    using namespace std::chrono;
    const sys_seconds when{std::chrono::seconds(seconds)};
    // Rounding down, not toward zero, keeps the time of day non-negative before 1970: -1 gives
    // 1969-12-31T23:59:59Z.
    const auto day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss time{when - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::optional<std::int64_t> parse(std::string_view text) noexcept
{
    // Positions of the digits in "YYYY-MM-DDTHH:MM:SSZ"; the seconds may be left out.
    const bool has_seconds = text.size() == 20;
    if (!has_seconds && text.size() != 17) {
        return std::nullopt;
    }
    const std::string_view shape = has_seconds ? "dddd-dd-ddTdd:dd:ddZ" : "dddd-dd-ddTdd:ddZ";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // Every position is checked here because the number lambda below subtracts '0' without
        // looking at the character.
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
            return std::nullopt;
        }
    }
    const auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    using namespace std::chrono;
    const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                              day(static_cast<unsigned>(number(8, 2)))};
    const int hour = number(11, 2);
    const int minute = number(14, 2);
    const int second = has_seconds ? number(17, 2) : 0;
    if (!date.ok() || date.year() < year(1970) || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    // The long long factor keeps the product in 64 bits. For 1970-01-02T01:01Z the sum is 86400 +
    // 3600 + 60 = 90060.
    return sys_days(date).time_since_epoch().count() * 86400LL + hour * 3600 + minute * 60 + second;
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
        // Checking after each digit keeps the arithmetic far from overflow however long the text
        // is, since count * unit was at most kMost one digit earlier. For 90m the count goes 9, 90
        // and the result is 5400.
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
