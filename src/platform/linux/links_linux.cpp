// Symbolic links: what stands at a name, the name itself not followed.
#include "platform/fs.hpp"
#include "platform/linux/fs_internal.hpp"

#include <sys/stat.h>

namespace orvane::platform {

using namespace linux_fs;

namespace linux_fs {

EntryKind kind_of(mode_t mode)
{
    if (S_ISREG(mode)) {
        return EntryKind::file;
    }
    if (S_ISDIR(mode)) {
        return EntryKind::folder;
    }
    if (S_ISLNK(mode)) {
        return EntryKind::link;
    }
    return EntryKind::other;
}

} // namespace linux_fs

SysResult<EntryKind> entry_kind(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (is_missing(errno)) {
            return EntryKind::missing;
        }
        return fail();
    }
    return kind_of(st.st_mode);
}

} // namespace orvane::platform
