/*
 * Keeps one holder per app id in a folder and lets later processes pass their arguments to it.
 * Claiming takes a lock on a file; the winner then listens on a Unix socket beside it, while a
 * loser gets an instance that has just the socket path. The loser's hand_over connects, sends one
 * notice and waits for a one-byte answer, which the holder sends from take_notice once
 * wait_for_notice has reported a connection. The lock alone decides who holds the place, so the
 * socket is made after the lock is taken and removed before it is given up.
 */
#include "platform/single_instance.hpp"

#include "platform/single_instance_detail.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using detail::kTaken;

// Reads errno, so call it straight after the failed call, before anything else can change it. In a
// return statement the error is built before the local Fd destructors run, so their close() cannot
// disturb it.
tl::unexpected<SysError> fail() { return tl::unexpected(SysError::from_number(errno)); }

// Owns one descriptor and closes it on every early return; release() gives it up and leaves -1,
// which the destructor skips.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    [[nodiscard]] int get() const noexcept { return m_fd; }
    int release() noexcept { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

/// $XDG_RUNTIME_DIR, or else a folder under /tmp that only this user can enter. A
/// folder there that is not ours, or is a link, is refused rather than trusted.
SysResult<fs::path> runtime_dir()
{
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] == '/') {
        return fs::path(xdg);
    }
    fs::path dir = fs::path("/tmp") / ("orvane-" + std::to_string(::getuid()));
    // EEXIST is no failure here: the folder is usually left from an earlier run, and the checks
    // below decide whether it will do.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail();
    }
    struct stat st {};
    // lstat does not follow a link, so a link to a directory fails the S_ISDIR test below. Any
    // group or other permission bit is refused too: mode 0755 leaves 0055 after the mask.
    if (::lstat(dir.c_str(), &st) != 0) {
        return fail();
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
        return tl::unexpected(SysError::made("the instance folder " + dir.string() + " is not private"));
    }
    return dir;
}

SysResult<sockaddr_un> socket_address(const fs::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The terminating zero must fit as well, hence >=: with Linux's 108-byte sun_path, 107
    // characters pass and 108 are refused.
    if (text.size() >= sizeof address.sun_path) {
        return tl::unexpected(SysError::made("the instance socket path is too long: " + text));
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// A stream socket may accept part of the data, so this loops until all is sent. MSG_NOSIGNAL turns
// a closed peer into a false result instead of a SIGPIPE that would end the process.
bool write_all(int fd, const void* data, std::size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Fills the whole buffer or answers false; a peer that closes early (recv gives 0) and a receive
// timeout both count as failure.
bool read_all(int fd, void* data, std::size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

SysResult<SingleInstance> SingleInstance::claim(std::string_view app_id)
{
    auto dir = runtime_dir();
    if (!dir) {
        return tl::unexpected(std::move(dir).error());
    }
    return claim_in(*dir, app_id);
}

// Losing the claim is a successful result with both descriptors at -1, not an error. Errors are
// left for a path that is too long or a system call that failed.
SysResult<SingleInstance> SingleInstance::claim_in(const fs::path& dir, std::string_view app_id)
{
    const fs::path lock_path = dir / (std::string(app_id) + ".lock");
    const fs::path socket_path = dir / (std::string(app_id) + ".sock");
    auto address = socket_address(socket_path);
    if (!address) {
        return tl::unexpected(std::move(address).error());
    }

    // The flock lives as long as any copy of this open file, so O_CLOEXEC keeps a program started
    // later from holding the place after this process has gone.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) {
        return fail();
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return SingleInstance(-1, -1, socket_path);
        }
        return fail();
    }

    // The lock proves that no holder is alive, so a socket file left here is stale.
    ::unlink(socket_path.c_str());
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0) {
        return fail();
    }
    // bind creates the socket file with the umask applied, so 0077 leaves group and others no
    // access. The umask belongs to the whole process and is put back at once.
    const mode_t old_mask = ::umask(0077);
    const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    ::umask(old_mask);
    if (bound != 0 || ::listen(listener.get(), 8) != 0) {
        return fail();
    }
    return SingleInstance(lock.release(), listener.release(), socket_path);
}

SingleInstance::~SingleInstance()
{
    // The socket file goes while the lock is still held; after the lock is released, a new holder
    // may have bound its own socket at that path and this would delete it. The lock file stays, so
    // that later claims all lock the same file.
    if (m_listen_fd >= 0) {
        ::unlink(m_socket_path.c_str());
        ::close(m_listen_fd);
    }
    if (m_lock_fd >= 0) {
        ::close(m_lock_fd);
    }
}

// True means the holder answered that it has read the whole notice. Connecting is retried every 50
// ms until the deadline, with at least one attempt even for a zero timeout; once connected, a
// failure is final.
bool SingleInstance::hand_over(std::span<const std::string> args, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    auto address = socket_address(m_socket_path);
    if (!address) {
        return false;
    }
    const std::string message = detail::notice_of(args);

    // The holder may still be starting: it has the lock but not yet its socket.
    while (true) {
        // Each attempt uses a new socket, closed at the end of the round.
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) {
            return false;
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            if (!write_all(fd.get(), message.data(), message.size())) {
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char answer = 0;
            return ::recv(fd.get(), &answer, 1, 0) == 1 && answer == kTaken;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool SingleInstance::wait_for_notice(std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Rounded up, so that 0.4 ms left waits 1 ms rather than giving up early. The clamp to 0
        // below matters because poll takes a negative timeout as no limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{m_listen_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

// The listener does not block, so with no connection pending this returns nothing at once. On
// Linux the accepted socket does not inherit that mode, and its reads do wait.
std::optional<std::vector<std::string>> SingleInstance::take_notice() const
{
    Fd fd(::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    ucred peer{};
    socklen_t peer_size = sizeof peer;
    // The kernel supplies the peer's user id, so it does not depend on anything the caller sends.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.uid != ::getuid()) {
        return std::nullopt;
    }
    // A knock comes from a launcher that is already running, so a short wait is plenty;
    // it keeps a stuck caller from holding up the window.
    timeval wait{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    auto args = detail::read_notice(
        [&](void* data, std::size_t size) { return read_all(fd.get(), data, size); });
    if (!args) {
        return std::nullopt;
    }
    // Answered only after the full notice was read. If the answer cannot be sent, the arguments
    // are still returned.
    const char taken = kTaken;
    (void)write_all(fd.get(), &taken, 1);
    return args;
}

} // namespace orvane::platform
