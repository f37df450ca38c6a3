// Folders: an open folder for reading many files below it, listing, creating and
// removing folders, and the space left on a file system.
#include "platform/fs.hpp"
#include "platform/linux/fs_internal.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace orvane::platform {

using namespace linux_fs;

// O_DIRECTORY makes this fail with ENOTDIR on anything but a folder. The descriptor then anchors
// the relative lookups, which keep reaching the same folder even if it is renamed.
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

// Resolves the name against the open descriptor, not the working directory. Flag 0 follows a final
// link, so the target is described, as the free file_info does.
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

// Opens for reading only and never creates. The returned File owns its own descriptor and stays
// usable after the Folder is gone.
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

// Lists one level, in whatever order the system returns it, with bare names instead of full paths.
// A read error partway discards the entries gathered so far.
SysResult<std::vector<FolderEntry>> list_folder(const fs::path& path)
{
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return fail();
    }
    std::vector<FolderEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // has to be cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // The kind stays other when the type is unknown and the lookup below fails, for instance
        // because the entry has just been deleted; the name is still listed.
        FolderEntry item{fs::path(entry->d_name), EntryKind::other};
        struct stat st {};
        // Not every file system fills in the type; then the name is asked.
        if (entry->d_type == DT_REG) {
            item.kind = EntryKind::file;
        } else if (entry->d_type == DT_DIR) {
            item.kind = EntryKind::folder;
        } else if (entry->d_type == DT_LNK) {
            // Links are reported as links and not resolved; AT_SYMLINK_NOFOLLOW below keeps the
            // slower route in agreement.
            item.kind = EntryKind::link;
        } else if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            item.kind = kind_of(st.st_mode);
        }
        entries.push_back(std::move(item));
    }
    // Saved first because closedir may overwrite errno.
    const int number = errno;
    ::closedir(dir);
    if (number != 0) {
        return tl::unexpected(SysError::from_number(number));
    }
    return entries;
}

// Removes an empty folder only; one with entries is an error and stays untouched.
SysResult<void> remove_folder(const fs::path& path)
{
    if (::rmdir(path.c_str()) != 0) {
        return fail();
    }
    return {};
}

// Makes missing parents too, and a folder that already exists counts as success.
SysResult<void> create_dirs(const fs::path& path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
        return tl::unexpected(SysError::from_number(ec.value()));
    }
    return {};
}

// Succeeds only if the name ends up as a folder itself, not a link to one. Parents must already
// exist, and an existing folder keeps its mode.
SysResult<void> create_real_dir(const fs::path& path)
{
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail();
    }
    struct stat st {};
    // EEXIST says only that something has the name, so it is examined here. lstat is needed, as
    // stat would follow a link and report its target.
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
    // f_bavail counts the blocks open to ordinary users, without the reserve for root, in units of
    // f_frsize: 1000 blocks of 4096 give 4096000 bytes. Both are widened first so the product is
    // computed in 64 bits.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

SysResult<void> remove_tree(const fs::path& path)
{
    std::error_code ec;
    // Links inside the tree are removed, not followed, and a missing path is no error. A failure
    // can leave the tree partly deleted.
    fs::remove_all(path, ec);
    if (ec) {
        return tl::unexpected(SysError::from_number(ec.value()));
    }
    return {};
}

} // namespace orvane::platform
