#pragma once

#include "shell/assets.hpp"
#include "shell/command_bridge.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

/// What one launcher executable is made of besides the shared start-up.
struct LauncherParts {
    std::span<const Command> commands;
    AssetTable assets;
};

/// The launcher from process start to its end, in the order the start-up must keep:
/// crash hook, previous build, single instance, shell, hidden window, set-up step. The
/// result is the process's exit code.
[[nodiscard]] int run_launcher(const LauncherParts& parts, const std::vector<std::string>& command_line);

/// The start-up failure message, with the web view's error `error` at its end.
[[nodiscard]] std::string startup_failure_message(std::string_view error);

/// The set-up step: the per-user data folder, the settings and the shared state.
[[nodiscard]] tl::expected<std::unique_ptr<App>, std::string> set_up_app();

} // namespace orvane
