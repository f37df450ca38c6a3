// Files mapped into memory, for reading and for writing.
#include "platform/fs.hpp"
#include "platform/linux/fs_internal.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace orvane::platform {

using namespace linux_fs;

namespace {

/// Brings every page of a fresh mapping in at once: the pages are wanted anyway, and
/// taking them one fault at a time costs more than reading them (a fault is several
/// microseconds on a VM). It is also the one moment a page that cannot be read (a file
/// cut short since its size was taken, a failing sector) shows as an error value; later
/// it would be SIGBUS. A kernel without the advice (before 5.14) says EINVAL, which
/// changes nothing but speed.
SysResult<void> populate(void* data, std::size_t size, bool writable)
{
#if defined(MADV_POPULATE_READ) && defined(MADV_POPULATE_WRITE)
    for (;;) {
        if (::madvise(data, size, writable ? MADV_POPULATE_WRITE : MADV_POPULATE_READ) == 0) {
            return {};
        }
        if (errno == EINTR || errno == EAGAIN) {
            continue;
        }
        if (errno == EINVAL) {
            return {};
        }
        // EFAULT: a page lies beyond the file's end; EHWPOISON, EIO: it cannot be read.
        return tl::unexpected(SysError::from_number(errno == EFAULT ? EIO : errno));
    }
#else
    (void)data;
    (void)size;
    (void)writable;
    return {};
#endif
}

} // namespace

SysResult<MappedFile> MappedFile::map(File file, std::uint64_t size, bool writable)
{
    if (size > SIZE_MAX) {
        return tl::unexpected(SysError::from_number(EFBIG));
    }
    // A file of no bytes cannot be mapped; its mapping is empty.
    if (size == 0) {
        return MappedFile(std::move(file), nullptr, 0, writable);
    }
    void* data = ::mmap(nullptr, static_cast<std::size_t>(size),
                        writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, file.m_fd, 0);
    if (data == MAP_FAILED) {
        return fail();
    }
    MappedFile mapped(std::move(file), static_cast<std::byte*>(data),
                      static_cast<std::size_t>(size), writable);
    if (auto populated = populate(data, static_cast<std::size_t>(size), writable); !populated) {
        return tl::unexpected(populated.error());
    }
    return mapped;
}

SysResult<MappedFile> MappedFile::create(const fs::path& path, std::uint64_t size)
{
    if (size > SIZE_MAX || size > static_cast<std::uint64_t>(INT64_MAX)) {
        return tl::unexpected(SysError::from_number(EFBIG));
    }
    // Whatever stands at the name (a file an interrupted run left, a link planted there)
    // is removed, never followed or written through, and the file is then made new: a
    // name that reappears in between is refused rather than used.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail();
    }
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fail();
    }
    File file(fd);
    if (size == 0) {
        return MappedFile(std::move(file), nullptr, 0, true);
    }
    // Storage is reserved up front: writing a page of a mapping whose blocks the disk
    // cannot provide ends the process with SIGBUS instead of returning an error.
    if (const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(size)); err != 0) {
        return tl::unexpected(SysError::from_number(err));
    }
    return map(std::move(file), size, true);
}

void MappedFile::unmap() noexcept
{
    if (m_data != nullptr) {
        ::munmap(m_data, m_size);
        m_data = nullptr;
        m_size = 0;
    }
}

SysResult<void> MappedFile::flush_to_device()
{
    if (m_data != nullptr && m_writable && ::msync(m_data, m_size, MS_SYNC) != 0) {
        return fail();
    }
    return m_file.flush_to_device();
}

void MappedFile::start_write_back() noexcept
{
    // Pages written through a shared mapping are already dirty pages of the file, so
    // the file's own write-back reaches them; unmapped first, as writing back pages
    // that are still mapped means write-protecting each of them.
    unmap();
    m_file.start_write_back();
}

} // namespace orvane::platform
