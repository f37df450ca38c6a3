// Renaming and removing files, and making renames and written files reach the device.
#include "platform/fs.hpp"
#include "platform/fs_detail.hpp"
#include "platform/linux/fs_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvane::platform {

using namespace linux_fs;

SysResult<void> replace_file(const fs::path& target, const fs::path& temp, std::string_view bytes,
                             Durability durability)
{
    auto written = detail::write_with(temp, File::Mode::write_truncate, bytes, durability,
                                      File::Links::refuse);
    if (!written && written.error().number == ELOOP && ::unlink(temp.c_str()) == 0) {
        // The temp name is ours: a link planted there is dropped, never followed, and the
        // save goes on.
        written = detail::write_with(temp, File::Mode::write_truncate, bytes, durability,
                                     File::Links::refuse);
    }
    if (!written) {
        return written;
    }
    if (auto renamed = rename_replace(temp, target); !renamed) {
        return renamed;
    }
    if (durability == Durability::flushed) {
        // The rename itself is durable only once the folder's entry reaches the device.
        // Some file systems refuse to sync a folder; the data is safe either way.
        const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
        const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
    }
    return {};
}

SysResult<void> flush_files(const std::vector<fs::path>& paths)
{
    // syncfs writes out every dirty page and the journal of one file system, the
    // renames included, for the cost of about one fsync; the files of an install
    // almost always share one.
    std::vector<dev_t> done;
    for (const fs::path& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return fail();
        }
        if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) {
            continue;
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return fail();
        }
        const int synced = ::syncfs(fd);
        const int number = errno;
        ::close(fd);
        if (synced != 0) {
            return tl::unexpected(SysError::from_number(number));
        }
        done.push_back(st.st_dev);
    }
    return {};
}

SysResult<void> detail::rename_once(const fs::path& from, const fs::path& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return fail();
    }
    return {};
}

SysResult<void> rename_replace(const fs::path& from, const fs::path& to)
{
    auto renamed = detail::rename_once(from, to);
    if (!renamed && renamed.error().number == EXDEV) {
        // A folder of the game lies on another file system behind a link.
        return move_by_copy(from, to);
    }
    return renamed;
}

bool held_by_another(int, const fs::path&)
{
    return false;
}

SysResult<void> remove_file(const fs::path& path)
{
    if (::unlink(path.c_str()) != 0) {
        return fail();
    }
    return {};
}

} // namespace orvane::platform
