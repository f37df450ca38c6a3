/*
 * Checks the conversion between Unix seconds and UTC text in both directions, then the reading of
 * short duration strings. Each table pairs an input with its expected value, and nullopt marks
 * text that must be refused.
 */
#include "base/utc_time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

namespace orvane {
namespace {

TEST(UtcTime, FormatsAndReadsDurations)
{
    const std::pair<std::int64_t, std::string_view> moments[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},     // a leap day of a year divisible by 400
        {4107542399, "2100-02-28T23:59:59Z"},    // 2100 has none
        {4107542400, "2100-03-01T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {-1, "1969-12-31T23:59:59Z"},
    };
    for (const auto& [seconds, text] : moments) {
        EXPECT_EQ(utc::format(seconds), text) << seconds;
        // Formatting reaches back before 1970 but parsing does not: -1 gives 1969-12-31T23:59:59Z,
        // which the next table expects to be refused.
        if (seconds >= 0) {
            EXPECT_EQ(utc::parse(text), seconds) << text;
        }
    }
    // Seconds may be left out, but the capital T and Z may not, and every field must be in range.
    const std::pair<std::string_view, std::optional<std::int64_t>> written[] = {
        {"2026-12-20T10:00Z", 1797760800},      {"2026-12-20T10:00:00Z", 1797760800},
        {"2026-12-20T10:00:00", std::nullopt},  {"2026-12-20T10:00:00+01:00", std::nullopt},
        {"2026-12-20 10:00:00Z", std::nullopt}, {"2026-02-29T10:00Z", std::nullopt},
        {"2026-12-20T24:00Z", std::nullopt},    {"2026-12-20T10:60Z", std::nullopt},
        {"2026-12-20T10:00:60Z", std::nullopt}, {"2026-13-01T00:00Z", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt}, {"２026-12-20T10:00Z", std::nullopt},
        {"2026-12-20t10:00z", std::nullopt},    {"", std::nullopt},
    };
    for (const auto& [text, seconds] : written) {
        EXPECT_EQ(utc::parse(text), seconds) << text;
    }
    // One whole number above zero and one lower-case unit. 36600 days is 3162240000 seconds, more
    // than a 32-bit int holds, hence the LL; the accepted maximum lies below 36700 days.
    const std::pair<std::string_view, std::optional<std::int64_t>> spans[] = {
        {"90s", 90},         {"15m", 900},         {"12h", 43200},         {"14d", 1209600},
        {"2w", 1209600},     {"0d", std::nullopt}, {"d", std::nullopt},    {"14", std::nullopt},
        {"1.5d", std::nullopt}, {"-1d", std::nullopt}, {"14D", std::nullopt}, {"1d12h", std::nullopt},
        {"36600d", 36600LL * 86400}, {"36700d", std::nullopt}, {"99999999999999999999s", std::nullopt},
    };
    for (const auto& [text, seconds] : spans) {
        EXPECT_EQ(utc::parse_duration(text), seconds) << text;
    }
}

} // namespace
} // namespace orvane
