#pragma once

#include <fmt/format.h>
#include <string_view>

namespace bench {

/// Prints one goal of bench/RESULTS.md as `goal: TEXT: VALUE (<= LIMIT) MET|MISSED`, the
/// form `bench/run-all --check` collects. `at_most`: the value must not exceed `limit`;
/// otherwise it must reach it.
inline void print_goal(std::string_view text, double value, double limit, bool at_most = true,
                       std::string_view unit = "")
{
    const bool met = at_most ? value <= limit : value >= limit;
    fmt::print("goal: {}: {:.2f}{} ({} {:g}{}) {}\n", text, value, unit, at_most ? "<=" : ">=",
               limit, unit, met ? "MET" : "MISSED");
}

} // namespace bench
