#pragma once

#include "app/update_error.hpp"

#include <string_view>

namespace orvane {

class App;

/// The executable started when no update run has named one.
inline constexpr std::string_view kDefaultGameExe = "Game_x64_win.exe";
/// The one argument the game is started with.
inline constexpr std::string_view kFromLauncherArg = "--from-launcher";

/// The `play` command: starts the game from the game folder and lets it run on its
/// own. Only after a run has left the installation playable. On success the caller
/// ends the launcher (exit code 0); on failure the launcher stays as it was.
[[nodiscard]] Result<void> play(App& app);

} // namespace orvane
