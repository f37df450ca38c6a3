#pragma once

#include <filesystem>
#include <string_view>

namespace orvane::platform {
/// Arms reports for failures that never reach a C++ handler (bad memory access, illegal
/// instruction, abort): one report appended to `log_file` (created in `log_dir`) without
/// allocating. Both paths and the version are copied now.
void install_fatal_handlers(const std::filesystem::path& log_dir,
                            const std::filesystem::path& log_file, std::string_view version);
}
