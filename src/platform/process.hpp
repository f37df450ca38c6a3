#pragma once

#include "platform/sys_error.hpp"

#include <filesystem>
#include <span>
#include <string>

/// Starting other programs.
namespace orvane::platform {

/// Starts `program` directly (no shell) with `args` after the program's own path,
/// `working_dir` as its current folder and this process's environment, and lets it go:
/// the new process belongs to no one here, is never waited for and outlives this one.
/// Fails with the system's error when the program cannot be started (missing, not
/// executable, not a program, or the folder cannot be entered).
[[nodiscard]] SysResult<void> start_detached(const std::filesystem::path& program,
                                             std::span<const std::string> args,
                                             const std::filesystem::path& working_dir);

} // namespace orvane::platform
