#pragma once

#include <string_view>

namespace orvane {

/// The application identifier: the data folder's name under the user's folders.
inline constexpr std::string_view kAppId = "orvane.launcher";

/// The headless runner's own data folder name. It keeps an anti-rollback mark of its
/// own: a run against a staging mirror with higher serials must not lock the player's
/// launcher out of the public release.
inline constexpr std::string_view kSyncToolId = "orvane.sync";

} // namespace orvane
