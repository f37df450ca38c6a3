/*
 * Carries settings between the page's JSON, the launcher's stored settings and the game's options
 * file. Save arguments are parsed into the wire structs, become a `SettingsInput` once the mode is
 * recognised, and are applied inside `App::with_settings`. Loading and saving both answer through
 * `settings_view`, which reads the display options afresh from the game's file, and `to_json`
 * turns that view into text. While an update runs, a save takes a narrower path that can change
 * nothing but the speed limit.
 */
#include "settings/display.hpp"

#include "app/app.hpp"
#include "app/version.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/path_rules.hpp"
#include "settings/game_options.hpp"
#include "settings/settings.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace orvane {
namespace {

/// `save_settings`' argument as it arrives; the mode is checked after reading.
struct DisplayWire {
    std::string mode;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool stretch = false;
    std::uint32_t fps_limit = 0;
    bool vsync = false;
    bool capture_mouse = false;
};

struct InputWire {
    std::string game_dir;
    DisplayWire display;
    std::optional<std::uint64_t> download_limit;
};

struct SaveArgsWire {
    InputWire input;
};

} // namespace

// The specialisations stand outside the unnamed namespace because C++ wants them in a namespace
// enclosing `json`, and ahead of `read_save_settings_args`, whose `json::read` call uses them. A
// new wire member needs an entry here and a place in the `SettingsInput` built there.
template <>
struct json::Record<DisplayWire> {
    static constexpr std::string_view name = "Display";
    static constexpr Field fields[] = {
        field<&DisplayWire::mode>("mode"),
        field<&DisplayWire::width>("width"),
        field<&DisplayWire::height>("height"),
        field<&DisplayWire::stretch>("stretch"),
        field<&DisplayWire::fps_limit>("fps_limit"),
        field<&DisplayWire::vsync>("vsync"),
        field<&DisplayWire::capture_mouse>("capture_mouse"),
    };
};

template <>
struct json::Record<InputWire> {
    static constexpr std::string_view name = "SettingsInput";
    static constexpr Field fields[] = {
        field<&InputWire::game_dir>("game_dir"),
        field<&InputWire::display>("display"),
        field<&InputWire::download_limit>("download_limit"),
    };
};

template <>
struct json::Record<SaveArgsWire> {
    static constexpr std::string_view name = "SaveSettingsArgs";
    static constexpr Field fields[] = {field<&SaveArgsWire::input>("input")};
};

std::string_view to_string(DisplayMode mode) noexcept
{
    switch (mode) {
    case DisplayMode::windowed:
        return "windowed";
    case DisplayMode::borderless:
        return "borderless";
    case DisplayMode::fullscreen:
        return "fullscreen";
    }
    // Reached only by a value outside the three enumerators. With no `default` label, a compiler
    // can still warn when a new mode is missing from the switch.
    return "windowed";
}

std::optional<DisplayMode> parse_display_mode(std::string_view text) noexcept
{
    // Comparing against `to_string` keeps each spelling in one place. The match is exact, so
    // "Fullscreen" gives no mode. A new enumerator has to be added to this list, or its own text
    // will not parse back.
    for (const DisplayMode mode :
         {DisplayMode::windowed, DisplayMode::borderless, DisplayMode::fullscreen}) {
        if (text == to_string(mode)) {
            return mode;
        }
    }
    return std::nullopt;
}

Display read_display(const std::filesystem::path& game_dir)
{
    return GameOptions::read(game_dir).display();
}

SettingsView settings_view(const Settings& settings)
{
    const std::filesystem::path folder = effective_game_dir(settings);
    // UTF-8 on every system (Windows paths are UTF-16); on Linux the bytes as they are,
    // which need not be valid UTF-8.
    const std::u8string name = folder.u8string();
    return SettingsView{
        .game_dir = text::to_utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(name.data()), name.size())),
        .lang = settings.lang,
        .display = read_display(folder),
        .download_limit = settings.download_limit,
    };
}

SettingsView get_settings(App& app)
{
    return app.with_settings([](Settings& settings) { return settings_view(settings); });
}

namespace {

/// A NUL would cut the path short where the system reads it, and no other control
/// character (C0, DEL, or C1 in UTF-8) belongs in a folder a player picks or types.
bool has_control_character(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
        // C1 characters take two bytes in UTF-8, C2 80 to C2 9F. So C2 85 is refused, while C2 A0,
        // a no-break space, passes. The size test keeps a C2 in last place from reading past the
        // end.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            return true;
        }
    }
    return false;
}

/// `save_settings` while a run goes on: the folder and the game's options belong to the
/// run, but the speed limit is the player's to change at any time.
Result<SettingsView> save_limit_during_run(App& app, const SettingsInput& input)
{
    const std::string_view folder_text = text::trim_white_space(input.game_dir);
    // A request without a limit has nothing it could change during a run, so it is busy like any
    // other. This test also makes the dereference of `download_limit` below valid.
    if (!input.download_limit || !platform::is_absolute_path(folder_text) ||
        has_control_character(folder_text)) {
        return tl::unexpected(UpdateError::busy("updating"));
    }
    const std::filesystem::path folder = platform::path_from_utf8(folder_text);
    return app.with_settings([&](Settings& settings) -> Result<SettingsView> {
        // The display is compared with the game's file, not with the offered lists. A file holding
        // 1600x900 therefore still lets the limit change, as long as the page sends 1600x900 back.
        if (!platform::same_path(folder, effective_game_dir(settings)) ||
            read_display(folder) != input.display) {
            return tl::unexpected(UpdateError::busy("updating"));
        }
        settings.download_limit = *input.download_limit;
        // The limiter gets the new rate before the settings are stored, so a failed store returns
        // an error with the new rate already in force.
        app.download_limiter().set_rate(settings.download_limit);
        if (auto stored = store_settings(settings, app.data_dir()); !stored) {
            return tl::unexpected(std::move(stored).error());
        }
        return settings_view(settings);
    });
}

} // namespace

Result<SettingsView> save_settings(App& app, const SettingsInput& input)
{
    // Checked ahead of the busy test, so both paths take only listed values: 1048576 passes,
    // 3145728 is invalid even while an update runs.
    if (input.download_limit &&
        std::find(kDownloadLimits.begin(), kDownloadLimits.end(), *input.download_limit) ==
            kDownloadLimits.end()) {
        return tl::unexpected(UpdateError::invalid(fmt::format("download limit {}", *input.download_limit)));
    }
    if (app.updating) {
        return save_limit_during_run(app, input);
    }
    const std::string_view folder_text = text::trim_white_space(input.game_dir);
    if (!platform::is_absolute_path(folder_text) || has_control_character(folder_text)) {
        return tl::unexpected(UpdateError::invalid("game folder must be absolute"));
    }
    const std::filesystem::path folder = platform::path_from_utf8(folder_text);
    // Runs before the settings are touched, so a folder that cannot be created leaves them as they
    // were.
    if (auto created = platform::create_dirs(folder); !created) {
        return io_failure(created.error());
    }

    return app.with_settings([&](Settings& settings) -> Result<SettingsView> {
        // Must be worked out before `game_dir` is assigned below; afterwards the new folder would
        // be compared with itself and `can_play` would never be cleared.
        const bool unchanged = platform::same_path(folder, effective_game_dir(settings));
        // The default folder is kept as an absent `game_dir`, not as a written-out path.
        if (platform::same_path(folder, default_game_dir())) {
            settings.game_dir.reset();
        } else {
            settings.game_dir = folder;
        }
        // From here on the launcher points at the new folder whatever fails below, and
        // no update run has checked that folder yet.
        if (!unchanged) {
            // `play` refuses to start the game while this is false.
            app.can_play = false;
        }
        if (input.download_limit) {
            settings.download_limit = *input.download_limit;
            app.download_limiter().set_rate(settings.download_limit);
        }
        if (auto stored = store_settings(settings, app.data_dir()); !stored) {
            return tl::unexpected(std::move(stored).error());
        }

        // The display is checked only after the store, so a refused resolution or frame limit
        // leaves the folder and speed limit saved and the options file unwritten.
        const Display& display = input.display;
        const std::pair size{display.width, display.height};
        // Width and height must match as a pair: 1024x960 is refused although both numbers occur
        // in the list.
        if (std::find(kResolutions.begin(), kResolutions.end(), size) == kResolutions.end()) {
            return tl::unexpected(
                UpdateError::invalid(fmt::format("{}x{}", display.width, display.height)));
        }
        if (std::find(kFpsLimits.begin(), kFpsLimits.end(), display.fps_limit) == kFpsLimits.end()) {
            return tl::unexpected(UpdateError::invalid(fmt::format("fps {}", display.fps_limit)));
        }

        // Reading first carries the file's other members through the rewrite. A missing or damaged
        // file reads as an empty object, so the result then holds just the `window` and `display`
        // members.
        GameOptions options = GameOptions::read(folder);
        options.apply(display);
        if (auto written = options.write(folder); !written) {
            return tl::unexpected(std::move(written).error());
        }
        return settings_view(settings);
    });
}

std::string to_json(const SettingsView& view)
{
    std::string out;
    json::CompactWriter w(out);
    const Display& d = view.display;
    w.begin_object();
    w.key("game_dir").string(view.game_dir);
    w.key("lang").string(view.lang);
    w.key("display").begin_object();
    w.key("mode").string(to_string(d.mode));
    w.key("width").u64(d.width);
    w.key("height").u64(d.height);
    w.key("stretch").boolean(d.stretch);
    w.key("fps_limit").u64(d.fps_limit);
    w.key("vsync").boolean(d.vsync);
    w.key("capture_mouse").boolean(d.capture_mouse);
    w.end_object();
    w.key("download_limit").u64(view.download_limit);
    w.key("resolutions").begin_array();
    for (const auto& [width, height] : kResolutions) {
        // Each resolution becomes a two-element array, so the list begins [[800,600],[1024,768].
        w.begin_array().u64(width).u64(height).end_array();
    }
    w.end_array();
    w.key("fps_limits").begin_array();
    for (const std::uint32_t fps : kFpsLimits) {
        w.u64(fps);
    }
    w.end_array();
    w.key("download_limits").begin_array();
    for (const std::uint64_t limit : kDownloadLimits) {
        w.u64(limit);
    }
    w.end_array();
    w.key("launcher_version").string(launcher_version());
    w.end_object();
    return out;
}

tl::expected<SettingsInput, std::string> read_save_settings_args(std::string_view args_json)
{
    auto args = json::read<SaveArgsWire>(args_json);
    if (!args) {
        return tl::unexpected(std::move(args).error().message);
    }
    const DisplayWire& d = args->input.display;
    const auto mode = parse_display_mode(d.mode);
    if (!mode) {
        return tl::unexpected(fmt::format(
            "unknown variant `{}`, expected one of `windowed`, `borderless`, `fullscreen`", d.mode));
    }
    // `Display` is filled by position, so the order must follow its declaration; swapping `vsync`
    // and `capture_mouse`, both bool, would still compile. Moving `game_dir` out leaves `d`
    // intact, as it refers to a different member.
    return SettingsInput{
        .game_dir = std::move(args->input.game_dir),
        .display = Display{*mode, d.width, d.height, d.stretch, d.fps_limit, d.vsync,
                           d.capture_mouse},
        .download_limit = args->input.download_limit,
    };
}

} // namespace orvane
