#pragma once

#include "app/update_error.hpp"
#include "settings/display.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace orvane {

/// The game's own options file, `settings.json` in the game folder: one JSON object
/// that belongs to the game. The launcher changes only the display members it knows
/// and keeps every other member, at every level.
class GameOptions {
public:
    /// The file's object; an empty one when the file is missing, unreadable, not
    /// strict JSON (invalid UTF-8, nested too deeply) or not an object. A key written
    /// twice in one object keeps its last value, as the game reads it.
    [[nodiscard]] static GameOptions read(const std::filesystem::path& game_dir);
    /// Parses `text` under the same rules.
    [[nodiscard]] static GameOptions parse(std::string_view text);

    GameOptions(GameOptions&&) noexcept;
    GameOptions& operator=(GameOptions&&) noexcept;
    ~GameOptions();

    /// The display options found in the object, with defaults for what is missing.
    [[nodiscard]] Display display() const;
    /// Sets the eight members that carry `display`, replacing `window` and `display`
    /// by objects when they are something else.
    void apply(const Display& display);
    /// Two-space indented JSON, every object's keys in ascending byte order, `{}` and
    /// `[]` when empty, no line feed at the end.
    [[nodiscard]] std::string text() const;
    /// Replaces `settings.json` in `game_dir` through `settings.json.tmp` and a rename.
    [[nodiscard]] Result<void> write(const std::filesystem::path& game_dir) const;

private:
    struct Impl;
    explicit GameOptions(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace orvane
