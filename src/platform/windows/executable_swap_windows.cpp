#include "platform/executable_swap.hpp"

#include "platform/windows/win32.hpp"

namespace orvane::platform {

SysResult<void> swap_in_new_build(const std::filesystem::path& exe,
                                  const std::filesystem::path& new_build,
                                  const std::filesystem::path& previous)
{
    constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    // Checked before anything moves: a folder would take the launcher's name as easily
    // as a file.
    const DWORD attributes = ::GetFileAttributesW(new_build.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return win::fail();
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return tl::unexpected(SysError::from_number(ERROR_DIRECTORY));
    }
    // Windows refuses to replace or delete a running program's file but lets it be
    // renamed: the running build moves aside first, then the new one takes its name.
    if (!::MoveFileExW(exe.c_str(), previous.c_str(), kFlags)) {
        return win::fail();
    }
    if (::MoveFileExW(new_build.c_str(), exe.c_str(), kFlags)) {
        return {};
    }
    const SysError error = win::last_error();
    // The old build comes back, so that a shortcut still starts a launcher.
    if (!::MoveFileExW(previous.c_str(), exe.c_str(), kFlags)) {
        const SysError restore = win::last_error();
        return tl::unexpected(SysError::made("the new build could not take the launcher's place (" +
                                             platform::error_text(error.number) +
                                             ") and the old one could not come back (" +
                                             platform::error_text(restore.number) + ")"));
    }
    return tl::unexpected(error);
}

} // namespace orvane::platform
