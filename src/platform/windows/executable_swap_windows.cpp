#include "platform/executable_swap.hpp"

#include "platform/fs.hpp"
#include "platform/fs_detail.hpp"
#include "platform/windows/win32.hpp"

namespace orvane::platform {

SysResult<void> swap_in_new_build(const std::filesystem::path& exe,
                                  const std::filesystem::path& new_build,
                                  const std::filesystem::path& previous)
{
    // Checked before anything moves: a folder would take the launcher's name as easily
    // as a file.
    const DWORD attributes = ::GetFileAttributesW(win::extended_path(new_build).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return win::fail();
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return tl::unexpected(SysError::from_number(ERROR_DIRECTORY));
    }
    // Windows refuses to replace or delete a running program's file but lets it be
    // renamed: the running build moves aside first, then the new one takes its name.
    // Each move waits for a scanner that holds a file for a moment, and an old build
    // left read-only is replaced all the same (`rename_once`). The new build waits in a
    // folder beside the launcher, so no move crosses devices.
    if (auto aside = detail::rename_once(exe, previous); !aside) {
        return aside;
    }
    auto moved_in = detail::rename_once(new_build, exe);
    if (moved_in) {
        return {};
    }
    const SysError error = moved_in.error();
    // The old build comes back, so that a shortcut still starts a launcher.
    if (auto restored = detail::rename_once(previous, exe); !restored) {
        return tl::unexpected(SysError::made("the new build could not take the launcher's place (" +
                                             platform::error_text(error.number) +
                                             ") and the old one could not come back (" +
                                             platform::error_text(restored.error().number) + ")"));
    }
    return tl::unexpected(error);
}

} // namespace orvane::platform
