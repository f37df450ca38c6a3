#pragma once

#include <string_view>

namespace orvane {

/// The application identifier: the data folder's name under the user's folders.
inline constexpr std::string_view kAppId = "orvane.launcher";

} // namespace orvane
