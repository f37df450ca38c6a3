#pragma once

#include "app/settings_record.hpp"
#include "app/update_error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane {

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
