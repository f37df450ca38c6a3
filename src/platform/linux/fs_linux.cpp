#include "platform/fs.hpp"
#include "platform/fs_detail.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace orvane::platform {
namespace {

SysError last_error() { return SysError::from_number(errno); }

tl::unexpected<SysError> fail() { return tl::unexpected(last_error()); }

std::uint64_t mtime_ns_of(const struct stat& st)
{
    // Times before 1970 read as 0 so that a recorded 0 and a fresh reading agree.
    if (st.st_mtim.tv_sec < 0) {
        return 0;
    }
    const auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    constexpr std::uint64_t kMaxSeconds = UINT64_MAX / 1'000'000'000ULL - 1;
    if (seconds > kMaxSeconds) {
        return UINT64_MAX;
    }
    return seconds * 1'000'000'000ULL + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

FileInfo info_of(const struct stat& st)
{
    FileInfo info;
    info.regular = S_ISREG(st.st_mode);
    info.directory = S_ISDIR(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mtime_ns = mtime_ns_of(st);
    return info;
}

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

SysResult<FileInfo> file_info(const fs::path& path) { return file_info(path.c_str()); }

SysResult<FileInfo> file_info(const fs::path::value_type* native_path)
{
    struct stat st {};
    if (::stat(native_path, &st) != 0) {
        return fail();
    }
    return info_of(st);
}

SysResult<Folder> Folder::open(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return fail();
    }
    return Folder(fd);
}

Folder::Folder(Folder&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

Folder::~Folder()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

SysResult<FileInfo> Folder::file_info(const fs::path::value_type* relative) const
{
    // An absolute path would ignore the folder altogether.
    if (relative[0] == '/') {
        return tl::unexpected(SysError::from_number(EINVAL));
    }
    struct stat st {};
    if (::fstatat(m_fd, relative, &st, 0) != 0) {
        return fail();
    }
    return info_of(st);
}

SysResult<File> Folder::open_file(const fs::path::value_type* relative) const
{
    if (relative[0] == '/') {
        return tl::unexpected(SysError::from_number(EINVAL));
    }
    int fd;
    do {
        fd = ::openat(m_fd, relative, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fail();
    }
    // Read once from start to end: a larger read-ahead. Only advice, so its result
    // does not matter.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return File(fd);
}

SysResult<File> File::open(const fs::path& path, Mode mode, Links links)
{
    const int flags = open_flags(mode) | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fail();
    }
    return File(fd);
}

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

File::~File()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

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

SysResult<void> File::truncate(std::uint64_t size)
{
    if (::ftruncate(m_fd, static_cast<off_t>(size)) != 0) {
        return fail();
    }
    return {};
}

SysResult<std::uint64_t> File::size() const
{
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

void File::start_write_back() noexcept
{
    if (m_fd >= 0) {
        (void)::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
}

SysResult<void> File::close()
{
    const int fd = std::exchange(m_fd, -1);
    // POSIX leaves the descriptor closed even when close reports EINTR; never retry.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        return fail();
    }
    return {};
}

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

namespace {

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

} // namespace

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

SysResult<std::vector<FolderEntry>> list_folder(const fs::path& path)
{
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return fail();
    }
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        FolderEntry item{fs::path(entry->d_name), EntryKind::other};
        struct stat st {};
        // Not every file system fills in the type; then the name is asked.
        if (entry->d_type == DT_REG) {
            item.kind = EntryKind::file;
        } else if (entry->d_type == DT_DIR) {
            item.kind = EntryKind::folder;
        } else if (entry->d_type == DT_LNK) {
            item.kind = EntryKind::link;
        } else if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            item.kind = kind_of(st.st_mode);
        }
        entries.push_back(std::move(item));
    }
    const int number = errno;
    ::closedir(dir);
    if (number != 0) {
        return tl::unexpected(SysError::from_number(number));
    }
    return entries;
}

SysResult<void> remove_folder(const fs::path& path)
{
    if (::rmdir(path.c_str()) != 0) {
        return fail();
    }
    return {};
}

bool same_file_name(std::string_view a, std::string_view b)
{
    return a == b;
}

std::string file_name_key(std::string_view name)
{
    return std::string(name);
}

SysResult<void> create_dirs(const fs::path& path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
        return tl::unexpected(SysError::from_number(ec.value()));
    }
    return {};
}

SysResult<void> create_real_dir(const fs::path& path)
{
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail();
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return fail();
    }
    if (S_ISLNK(st.st_mode)) {
        return tl::unexpected(SysError::from_number(ELOOP));
    }
    if (!S_ISDIR(st.st_mode)) {
        return tl::unexpected(SysError::from_number(ENOTDIR));
    }
    return {};
}

SysResult<std::uint64_t> free_space(const fs::path& path)
{
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) {
        return fail();
    }
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

SysResult<void> remove_file(const fs::path& path)
{
    if (::unlink(path.c_str()) != 0) {
        return fail();
    }
    return {};
}

SysResult<void> remove_tree(const fs::path& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
        return tl::unexpected(SysError::from_number(ec.value()));
    }
    return {};
}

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
    if (::chmod(path.c_str(), (st.st_mode & 07777) | exec_bits) != 0) {
        return fail();
    }
    return {};
}

SysResult<MappedFile> MappedFile::open_read(const fs::path& path)
{
    auto file = File::open(path, File::Mode::read);
    if (!file) {
        return tl::unexpected(file.error());
    }
    auto size = file->size();
    if (!size) {
        return tl::unexpected(size.error());
    }
    if (*size > SIZE_MAX) {
        return tl::unexpected(SysError::from_number(EFBIG));
    }
    if (*size == 0) {
        return MappedFile(std::move(*file), nullptr, 0, false);
    }
    void* data =
        ::mmap(nullptr, static_cast<std::size_t>(*size), PROT_READ, MAP_SHARED, file->m_fd, 0);
    if (data == MAP_FAILED) {
        return fail();
    }
    MappedFile mapped(std::move(*file), static_cast<std::byte*>(data),
                      static_cast<std::size_t>(*size), false);
    if (auto populated = populate(data, static_cast<std::size_t>(*size), false); !populated) {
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
    void* data =
        ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        return fail();
    }
    MappedFile mapped(std::move(file), static_cast<std::byte*>(data),
                      static_cast<std::size_t>(size), true);
    if (auto populated = populate(data, static_cast<std::size_t>(size), true); !populated) {
        return tl::unexpected(populated.error());
    }
    return mapped;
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
