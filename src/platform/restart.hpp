#pragma once

#include "platform/sys_error.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::platform {

/// Replaces the running process with `exe`, started with `args` (the program path
/// excluded), keeping the process's environment. Returns only when that failed.
[[nodiscard]] SysError restart_process(const std::filesystem::path& exe,
                                       const std::vector<std::string>& args);

} // namespace orvane::platform
