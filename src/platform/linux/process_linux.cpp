#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace orvane::platform {
namespace {

/// Sends the child's errno to the parent; async-signal-safe.
void report(int fd, int error)
{
    while (::write(fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
}

} // namespace

SysResult<void> start_detached(const std::filesystem::path& program,
                               std::span<const std::string> args,
                               const std::filesystem::path& working_dir)
{
    // After fork only async-signal-safe calls are allowed (other threads may hold
    // the allocator's locks), so everything the children need is built now.
    std::vector<std::string> strings;
    strings.reserve(args.size() + 1);
    strings.push_back(program.native());
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    const char* path = program.c_str();
    const char* folder = working_dir.c_str();

    // The game's start reports failure through this pipe; a successful exec closes it.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return tl::unexpected(SysError::from_number(errno));
    }
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int error = errno;
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return tl::unexpected(SysError::from_number(error));
    }
    if (middle == 0) {
        // The middle process only forks the game and leaves, so that the game is
        // adopted by the system at once and never waits to be reaped by the launcher.
        ::close(pipe_fds[0]);
        const pid_t game = ::fork();
        if (game < 0) {
            report(pipe_fds[1], errno);
            ::_exit(1);
        }
        if (game > 0) {
            ::_exit(0);
        }
        // A session of its own: no terminal hang-up or job-control signal aimed at the
        // launcher reaches the game.
        ::setsid();
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) {
            ::sigaction(signal, &defaults, nullptr);
        }
        if (::chdir(folder) != 0) {
            report(pipe_fds[1], errno);
            ::_exit(127);
        }
        // Like a Windows process created without inherited handles, the game gets
        // none of the launcher's sockets and files; only standard input and output.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(path, argv.data());
        report(pipe_fds[1], errno);
        ::_exit(127);
    }

    ::close(pipe_fds[1]);
    int child_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(pipe_fds[0], &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        return tl::unexpected(SysError::from_number(child_error));
    }
    return {};
}

} // namespace orvane::platform
