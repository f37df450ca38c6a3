/*
 * Gives the publisher POSIX files, locks, socket options and stop signals, turning a failed system
 * call into a SysError built from errno. FileLock and ReadAtFile each own one descriptor, with -1
 * meaning none, and close it when destroyed. Stop handling has an order: block_stop_signals has to
 * run before wait_for_stop_signal, or a signal takes its default action and ends the process.
 */
#include "os.hpp"

#include "platform/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <cwctype>
#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace orvane::publish::os {
namespace {

// Reads errno as it stands, so it has to run before any other call, such as close, that may
// overwrite it.
tl::unexpected<SysError> last_error()
{
    return tl::unexpected(SysError::from_number(errno));
}

SysResult<void> write_all(int fd, std::string_view bytes)
{
    // write may take fewer bytes than offered: if 4096 of 10000 go out, the loop continues with
    // the remaining 5904.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Makes a new name in the folder durable, since fsync on a file does not cover its directory
// entry. Best effort: failures are ignored.
void sync_folder(const fs::path& folder)
{
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
}

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

SysResult<void> create_private_file(const fs::path& path, std::string_view content)
{
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // The temporary sits beside the target because link cannot cross file systems: keys/a.pem is
    // first written as keys/.a.pem. plus six random characters.
    std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkstemp creates the file exclusively with mode 0600, whatever the umask.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        return last_error();
    }
    const fs::path temp = pattern;
    // The lambda captures any error before close and unlink below can change errno. Its order
    // matters too: content is synced before link, so the final name never appears on a
    // half-written file.
    auto result = [&]() -> SysResult<void> {
        if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
            return last_error();
        }
        if (auto written = write_all(fd, content); !written) {
            return written;
        }
        if (::fsync(fd) != 0) {
            return last_error();
        }
        // link() never replaces an existing name, which a rename would.
        if (::link(temp.c_str(), path.c_str()) != 0) {
            return last_error();
        }
        return {};
    }();
    ::close(fd);
    ::unlink(temp.c_str());
    // By now unlink has removed the temporary name. After a successful link the content lives on
    // under the final one.
    if (result) {
        sync_folder(folder);
    }
    return result;
}

SysResult<unsigned> permission_bits(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return last_error();
    }
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
    return static_cast<unsigned>(st.st_mode & 07777);
}

// Has to run before bind. It lets a restarted server take its port again while old connections are
// still in TIME_WAIT.
void set_listen_options(std::intptr_t socket)
{
    const int yes = 1;
    (void)::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// Called ahead of a socket operation, it keeps address_was_in_use from reporting a stale error.
// Both work on the calling thread's errno.
void clear_socket_error()
{
    errno = 0;
}

bool address_was_in_use()
{
    return errno == EADDRINUSE;
}

int compare_names_ignoring_case(std::u16string_view a, std::u16string_view b)
{
    // The C library's Unicode tables, without touching the process's locale.
    static const locale_t locale =
        ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    const auto upper = [](char16_t unit) -> char16_t {
        // Half of a surrogate pair is no character to map, so it compares as it is. Without the
        // locale every unit does, and the comparison becomes case-sensitive.
        if ((unit >= 0xD800 && unit <= 0xDFFF) || locale == static_cast<locale_t>(nullptr)) {
            return unit;
        }
        const auto mapped = ::towupper_l(static_cast<wint_t>(unit), locale);
        // A mapping that leaves the first plane is none that a UTF-16 unit can take.
        return mapped < 0x10000 ? static_cast<char16_t>(mapped) : unit;
    };
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const char16_t x = upper(a[i]);
        const char16_t y = upper(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    // With equal common parts the shorter name sorts first: "ab" against "ABC" gives -1.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

SysResult<void> sync_file_system(const fs::path& path)
{
    // The platform's flush of many files is one syncfs per file system they are on.
    return platform::flush_files({path});
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

// Never waits: a lock held elsewhere comes back at once as EWOULDBLOCK. flock belongs to the open
// description, so a second take in the same process fails as well. The file itself stays on disk
// after release.
SysResult<FileLock> FileLock::take(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return last_error();
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return tl::unexpected(SysError::from_number(error));
    }
    return FileLock(fd);
}

// Leaves -1 behind, so the moved-from object's destructor does not close the descriptor and drop
// the lock.
FileLock::FileLock(FileLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1))
{
}

FileLock::~FileLock()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

SysResult<ReadAtFile> ReadAtFile::open(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return last_error();
    }
    // Asks the descriptor, not the path, so size and type belong to the file opened even if the
    // name is replaced meanwhile. Folders open too and are marked as not regular.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return tl::unexpected(SysError::from_number(error));
    }
    return ReadAtFile(fd, static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode));
}

ReadAtFile::ReadAtFile(ReadAtFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_size(other.m_size), m_regular(other.m_regular)
{
}

ReadAtFile::~ReadAtFile()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// pread leaves the file position alone, so threads can share one object. The count may be below
// the buffer's size, and 0 means end of file.
SysResult<std::size_t> ReadAtFile::read_at(std::uint64_t offset, std::span<std::byte> buffer) const
{
    for (;;) {
        const ssize_t n = ::pread(m_fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return last_error();
        }
    }
}

// Threads inherit the mask of their creator, so this belongs before any other thread starts.
void block_stop_signals()
{
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void stopped_cleanly()
{
    // A signal that was received waits for nothing: the process ends when main returns.
}

bool wait_for_stop_signal(std::chrono::milliseconds timeout)
{
    const sigset_t set = stop_signals();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    // Splits the timeout into whole seconds and the rest in nanoseconds: 1500 ms becomes 1 s and
    // 500,000,000 ns.
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>((timeout - seconds).count() * 1'000'000)};
    // A positive result is the signal taken. Timeout and interruption both give -1, hence false.
    return sigtimedwait(&set, nullptr, &wait) > 0;
}

} // namespace orvane::publish::os
