// Opening, reading and writing files, and reading a file's metadata.
#include "platform/fs.hpp"
#include "platform/linux/fs_internal.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace orvane::platform {

using namespace linux_fs;

namespace {

// Folds seconds and nanoseconds into one count since 1970, clamped at both ends instead of
// wrapping.
std::uint64_t mtime_ns_of(const struct stat& st)
{
    // Times before 1970 read as 0 so that a recorded 0 and a fresh reading agree.
    if (st.st_mtim.tv_sec < 0) {
        return 0;
    }
    const auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    // The quotient is 18446744073; taking one off leaves room for the nanoseconds. At 18446744072
    // seconds plus 999999999 ns the sum is still below UINT64_MAX.
    constexpr std::uint64_t kMaxSeconds = UINT64_MAX / 1'000'000'000ULL - 1;
    if (seconds > kMaxSeconds) {
        return UINT64_MAX;
    }
    return seconds * 1'000'000'000ULL + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

// Only write_truncate discards old content. write_keep leaves it and starts at offset 0,
// write_append puts each write at the current end, and create_new fails with EEXIST if the name is
// taken.
int open_flags(File::Mode mode)
{
    switch (mode) {
    case File::Mode::read:
        return O_RDONLY;
    case File::Mode::write_truncate:
        return O_WRONLY | O_CREAT | O_TRUNC;
    case File::Mode::write_append:
        return O_WRONLY | O_CREAT | O_APPEND;
    case File::Mode::write_keep:
        return O_WRONLY | O_CREAT;
    case File::Mode::create_new:
        return O_WRONLY | O_CREAT | O_EXCL;
    }
    return O_RDONLY;
}

} // namespace

namespace linux_fs {

FileInfo info_of(const struct stat& st)
{
    FileInfo info;
    info.regular = S_ISREG(st.st_mode);
    info.directory = S_ISDIR(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mtime_ns = mtime_ns_of(st);
    return info;
}

} // namespace linux_fs

SysResult<FileInfo> file_info(const fs::path& path) { return file_info(path.c_str()); }

// stat follows links, so the result describes the target, and a dangling link is an error.
SysResult<FileInfo> file_info(const fs::path::value_type* native_path)
{
    struct stat st {};
    if (::stat(native_path, &st) != 0) {
        return fail();
    }
    return info_of(st);
}

SysResult<File> File::open(const fs::path& path, Mode mode, Links links)
{
    // O_NOFOLLOW covers only the last part of the path: a link there fails with ELOOP, while links
    // among the parent folders are still followed.
    const int flags = open_flags(mode) | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
    int fd;
    do {
        // The mode counts only when the file is created, and the umask is taken off it: 0644 under
        // umask 077 becomes 0600.
        fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fail();
    }
    return File(fd);
}

// The source is left with -1, which the destructor skips, so exactly one object closes the
// descriptor.
File::File(File&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_pending_error(std::exchange(other.m_pending_error, 0))
{
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = std::exchange(other.m_fd, -1);
        m_pending_error = std::exchange(other.m_pending_error, 0);
    }
    return *this;
}

// A close error is lost here; a caller that needs to see it calls close() first.
File::~File()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// One successful read, which may fill less than the buffer; for a non-empty buffer, 0 means the
// end of the file.
SysResult<std::size_t> File::read(std::span<std::byte> buffer)
{
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return fail();
        }
    }
}

SysResult<void> File::write_all(std::string_view bytes)
{
    return write_all(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// Loops because write may stop short: if 4 of 10 bytes are taken, the next round sends the
// remaining 6. On failure, the bytes already taken stay in the file.
SysResult<void> File::write_all(std::span<const std::byte> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail();
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// Growing fills the new part with zeros. The file position does not move either way.
SysResult<void> File::truncate(std::uint64_t size)
{
    if (::ftruncate(m_fd, static_cast<off_t>(size)) != 0) {
        return fail();
    }
    return {};
}

SysResult<std::uint64_t> File::size() const
{
    // Asks the open descriptor, not the name, so a rename or a replacement under the old path does
    // not change the answer.
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        return fail();
    }
    return static_cast<std::uint64_t>(st.st_size);
}

SysResult<void> File::flush_to_device()
{
    if (::fsync(m_fd) != 0) {
        return fail();
    }
    return {};
}

// Offset 0 with length 0 covers the whole file. This only starts writing dirty pages and promises
// nothing about durability; flush_to_device does that.
void File::start_write_back() noexcept
{
    if (m_fd >= 0) {
        (void)::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

SysResult<void> File::close()
{
    // The member is cleared before closing, so neither the destructor nor a second call can close
    // a descriptor number the system has since given to another file. A repeated call succeeds and
    // does nothing.
    const int fd = std::exchange(m_fd, -1);
    // POSIX leaves the descriptor closed even when close reports EINTR; never retry.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        return fail();
    }
    return {};
}

// Adds execute rights without taking any away: 0644 becomes 0755, 0640 becomes 0750.
SysResult<void> make_executable(const std::filesystem::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return fail();
    }
    // Execute rights follow read rights: whoever may read the file may run it.
    const mode_t read_bits = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    const mode_t exec_bits = (read_bits & S_IRUSR ? S_IXUSR : 0) | (read_bits & S_IRGRP ? S_IXGRP : 0) |
                             (read_bits & S_IROTH ? S_IXOTH : 0);
    // The mask drops the file type bits, which st_mode also holds, and keeps the permission,
    // set-id and sticky bits.
    if (::chmod(path.c_str(), (st.st_mode & 07777) | exec_bits) != 0) {
        return fail();
    }
    return {};
}

} // namespace orvane::platform
