#pragma once

#include "base/text.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace orvane::tools {

/// `line` cut to what fits in a terminal of `columns` columns (0: unknown, taken as 80),
/// so that a live line redrawn with "\r" never wraps into a second one and floods the
/// window. One column is left free: some terminals wrap once the last one is written.
[[nodiscard]] inline std::string fit_to_terminal(std::string_view line, unsigned columns)
{
    const std::size_t room = columns == 0 ? 79 : columns - 1;
    return text::clean_and_cut(line, room);
}

/// "HEAD [####....] TAIL" for a terminal of `columns` columns: the bar gets what the
/// texts leave, up to `max_bar` cells, and goes away when nothing is left, so that the
/// numbers stay readable on a narrow terminal. Texts are ASCII.
[[nodiscard]] inline std::string bar_line(std::string_view head, double fraction,
                                          std::string_view tail, unsigned columns, int max_bar)
{
    const int room = static_cast<int>(columns == 0 ? 79 : columns - 1);
    const int fixed = static_cast<int>(head.size() + tail.size()) + 4; // " [", "] "
    const int width = std::min(max_bar, room - fixed);
    std::string line(head);
    if (width >= 5) {
        const int filled =
            std::clamp(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * width), 0, width);
        line += " [";
        line.append(static_cast<std::size_t>(filled), '#');
        line.append(static_cast<std::size_t>(width - filled), '.');
        line += "] ";
    } else {
        line += ' ';
    }
    line += tail;
    return fit_to_terminal(line, columns);
}

} // namespace orvane::tools
