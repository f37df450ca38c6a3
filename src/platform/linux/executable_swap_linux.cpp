#include "platform/executable_swap.hpp"

#include "platform/fs.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::platform {

namespace {

/// Keeps the running build under `previous`: a second name for the same file when the
/// file system allows it, a copy with the same mode otherwise.
SysResult<void> keep_previous(const std::filesystem::path& exe,
                              const std::filesystem::path& previous)
{
    if (::unlink(previous.c_str()) != 0 && errno != ENOENT) {
        return tl::unexpected(SysError::from_number(errno));
    }
    if (::link(exe.c_str(), previous.c_str()) == 0) {
        return {};
    }
    if (auto copied = copy_over(exe, previous); !copied) {
        (void)::unlink(previous.c_str());
        return copied;
    }
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0 || ::chmod(previous.c_str(), st.st_mode & 07777) != 0) {
        const int number = errno;
        (void)::unlink(previous.c_str());
        return tl::unexpected(SysError::from_number(number));
    }
    return {};
}

} // namespace

SysResult<void> swap_in_new_build(const std::filesystem::path& exe,
                                  const std::filesystem::path& new_build,
                                  const std::filesystem::path& previous)
{
    if (auto kept = keep_previous(exe, previous); !kept) {
        return kept;
    }
    // Linux lets a running program's file be renamed over: the one rename below swaps
    // the builds, and `exe` names a complete launcher before and after it.
    if (::rename(new_build.c_str(), exe.c_str()) != 0) {
        return tl::unexpected(SysError::from_number(errno));
    }
    return {};
}

} // namespace orvane::platform
