#pragma once

#include "app/update_error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane {

/// The launcher's own per-user settings, kept in `settings.json` in the data folder.
struct Settings {
    /// The chosen game folder; absent means the default game folder.
    std::optional<std::filesystem::path> game_dir;
    /// The page language as stored ("es" or "en" when written by the launcher).
    std::string lang = "es";
    /// The highest manifest serial a completed update accepted for this user.
    std::uint64_t max_serial = 0;

    bool operator==(const Settings&) const = default;
};

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kSettingsTemp = "settings.json.tmp";

/// Reads `settings.json` in `data_dir`. Never fails: a missing, unreadable or damaged
/// file gives the defaults as a whole and stays on disk untouched.
[[nodiscard]] Settings load_settings(const std::filesystem::path& data_dir);

/// The exact text `store_settings` writes.
[[nodiscard]] std::string settings_text(const Settings& settings);

/// Writes the settings through `settings.json.tmp` and a rename, creating `data_dir`
/// when needed. Callers hold the settings lock, which also guards the fixed temp name.
[[nodiscard]] Result<void> store_settings(const Settings& settings,
                                          const std::filesystem::path& data_dir);

/// The folder of the running launcher executable, or "." when it cannot be known.
[[nodiscard]] std::filesystem::path default_game_dir();

/// The game folder every user of it goes through: the chosen one or the default.
[[nodiscard]] std::filesystem::path effective_game_dir(const Settings& settings);

} // namespace orvane
