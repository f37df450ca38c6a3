#pragma once

#include "platform/sys_error.hpp"

#include <filesystem>
#include <optional>

/// Where per-user data lives and what the machine and the running program are.
namespace orvane::platform {

/// The user's roaming application-data folder (Linux: $XDG_CONFIG_HOME or ~/.config).
[[nodiscard]] std::optional<std::filesystem::path> roaming_data_dir();

/// The user's local application-data folder (Linux: $XDG_DATA_HOME or ~/.local/share).
[[nodiscard]] std::optional<std::filesystem::path> local_data_dir();

/// The path of the running executable.
[[nodiscard]] SysResult<std::filesystem::path> current_exe();

/// How many logical processors the system reports; 0 when it cannot tell.
[[nodiscard]] unsigned logical_processor_count() noexcept;

} // namespace orvane::platform
