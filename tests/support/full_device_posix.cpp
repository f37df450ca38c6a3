#include "support/temp_dir.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::test {

bool make_full_device(const std::filesystem::path& path)
{
    struct stat full {};
    if (::stat("/dev/full", &full) != 0 || !S_ISCHR(full.st_mode)) {
        return false;
    }
    if (::mknod(path.c_str(), S_IFCHR | 0666, full.st_rdev) != 0) {
        return false;
    }
    // A nodev mount lets the node be made but not opened.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        ::unlink(path.c_str());
        return false;
    }
    ::close(fd);
    return true;
}

int disk_full_number()
{
    return ENOSPC;
}

} // namespace orvane::test
