#include "update/previous_build.hpp"

#include "platform/dirs.hpp"
#include "platform/fs.hpp"

namespace orvane {

std::filesystem::path previous_build_path(const std::filesystem::path& exe)
{
    std::filesystem::path old = exe;
    old.replace_extension("exe.old");
    return old;
}

void remove_previous_build(const std::filesystem::path& exe) noexcept
{
    try {
        (void)platform::remove_file(previous_build_path(exe));
    } catch (...) {
        // Building the path can only fail on allocation; nothing here may stop start-up.
    }
}

void remove_previous_build() noexcept
{
    try {
        if (auto exe = platform::current_exe()) {
            remove_previous_build(*exe);
        }
    } catch (...) {
    }
}

} // namespace orvane
