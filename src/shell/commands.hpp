#pragma once

#include "shell/command_bridge.hpp"

#include <span>

namespace orvane {

/// The launcher's command table: what the page may call through `invoke`.
[[nodiscard]] std::span<const Command> launcher_commands();

} // namespace orvane
