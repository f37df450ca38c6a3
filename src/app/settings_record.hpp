#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane {

/// The launcher's own per-user settings, kept in `settings.json` in the data folder.
/// The record lives here because `App` holds it; reading and writing it is the settings
/// store's business (settings/settings.hpp).
struct Settings {
    /// The chosen game folder; absent means the default game folder.
    std::optional<std::filesystem::path> game_dir;
    /// The page language as stored ("es" or "en" when written by the launcher).
    std::string lang = "es";
    /// The highest manifest serial a completed update accepted for this user.
    std::uint64_t max_serial = 0;
    /// The download speed limit in bytes per second; 0 means none.
    std::uint64_t download_limit = 0;

    bool operator==(const Settings&) const = default;
};

} // namespace orvane
