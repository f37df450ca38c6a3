#pragma once

#include <filesystem>
#include <string_view>

namespace orvane::platform {

/// Arms reports for failures that never reach a C++ handler (a bad memory access, an
/// illegal instruction, an abort): each appends one report to `log_file`, creating
/// `log_dir` first, without allocating, and then lets the process end as it would have.
/// Both paths and the version are copied now; paths too long to copy disable the report.
void install_fatal_handlers(const std::filesystem::path& log_dir,
                            const std::filesystem::path& log_file, std::string_view version);

} // namespace orvane::platform
