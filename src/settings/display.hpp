#pragma once

#include "app/update_error.hpp"
#include "settings/settings.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane {

class App;

/// How the game shows itself.
enum class DisplayMode : std::uint8_t { windowed, borderless, fullscreen };

/// "windowed", "borderless" or "fullscreen".
[[nodiscard]] std::string_view to_string(DisplayMode mode) noexcept;
[[nodiscard]] std::optional<DisplayMode> parse_display_mode(std::string_view text) noexcept;

/// The display options as the page sees them. The defaults are what a game without
/// an options file starts with.
struct Display {
    DisplayMode mode = DisplayMode::windowed;
    std::uint32_t width = 1024;
    std::uint32_t height = 768;
    /// In full screen, stretch the picture instead of keeping 4:3.
    bool stretch = true;
    /// 0 means no limit.
    std::uint32_t fps_limit = 0;
    bool vsync = false;
    bool capture_mouse = false;

    bool operator==(const Display&) const = default;
};

/// The argument `input` of `save_settings`.
struct SettingsInput {
    std::string game_dir;
    Display display;
    /// The download speed limit in bytes per second (0: none); absent keeps the stored one.
    std::optional<std::uint64_t> download_limit{};
};

/// What `get_settings` and `save_settings` answer.
struct SettingsView {
    /// The effective game folder as text; bytes that are not UTF-8 become U+FFFD.
    std::string game_dir;
    std::string lang;
    Display display;
    /// The download speed limit in bytes per second; 0 means none.
    std::uint64_t download_limit = 0;

    bool operator==(const SettingsView&) const = default;
};

/// The resolutions the page offers (all 4:3), and the only ones `save_settings` takes.
inline constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 5> kResolutions{{
    {800, 600}, {1024, 768}, {1280, 960}, {1440, 1080}, {1920, 1440}}};
/// The frame limits the page offers; 0 (no limit) last.
inline constexpr std::array<std::uint32_t, 5> kFpsLimits{60, 100, 144, 240, 0};

/// The download speed limits the page offers, in bytes per second as the page counts
/// megabytes (MiB), no limit first; the only ones `save_settings` takes.
inline constexpr std::array<std::uint64_t, 8> kDownloadLimits{
    0, 512 * 1024, 1 << 20, 2 << 20, 5 << 20, 10 << 20, 25 << 20, 50 << 20};

/// The display options in the game's options file in `game_dir`; the defaults for
/// anything missing, of the wrong type, or a file that is missing or damaged.
[[nodiscard]] Display read_display(const std::filesystem::path& game_dir);

/// The view of `settings`, reading the game's options file in their game folder.
[[nodiscard]] SettingsView settings_view(const Settings& settings);

/// The `get_settings` command. Never fails; reads the game's options file under the
/// settings lock.
[[nodiscard]] SettingsView get_settings(App& app);

/// The `save_settings` command: stores the game folder in the launcher's settings and
/// writes the display options into the game's options file, keeping all its other
/// members, and sets the download speed limit, which takes effect at once. While an
/// update runs only the limit may change (the folder and display options given must be
/// the current ones); anything else is refused as busy. Clears `can_play` when the
/// folder changes.
[[nodiscard]] Result<SettingsView> save_settings(App& app, const SettingsInput& input);

/// Compact JSON: `game_dir`, `lang`, `display`, `download_limit`, `resolutions`,
/// `fps_limits`, `download_limits`, `launcher_version`, in this order.
[[nodiscard]] std::string to_json(const SettingsView& view);

/// Reads the argument object of `save_settings` (`{"input":{…}}`) strictly. The
/// problem text on failure is for the bridge's own error message.
[[nodiscard]] tl::expected<SettingsInput, std::string> read_save_settings_args(std::string_view args_json);

} // namespace orvane
