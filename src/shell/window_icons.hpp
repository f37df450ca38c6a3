#pragma once

#include <string_view>
#include <vector>

namespace orvane {

/// The window's icon as PNG files, smallest first (32 and 128 pixels square), compiled
/// in from the `icons` folder so that the window shows it wherever the launcher lies.
[[nodiscard]] std::vector<std::string_view> window_icons();

} // namespace orvane
