/*
 * Starts a program with both output streams on pipes and follows it from the calling thread.
 * Waiting for a line and waiting for the exit share one poll step, which appends to two buffers
 * and marks a finished stream by setting its descriptor to -1. The exit status is collected once
 * and kept; its presence also tells the destructor that no child is left to kill.
 */
#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace orvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// The map holds one entry per name, so a change replaces the inherited value instead of adding a
// second one.
std::vector<std::string> build_env(const EnvChanges& changes)
{
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
        const auto eq = entry.find('=');
        if (eq != std::string::npos) {
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : env) {
        out.push_back(name + "=" + value);
    }
    return out;
}

} // namespace

Child Child::spawn(const std::vector<std::string>& argv, const EnvChanges& env, int keep_fd)
{
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        return Child(-1, -1, -1);
    }
    // The strings and pointer arrays are built before the fork, which leaves the child only system
    // calls to make. The pointers refer into argv and env_strings, so both must stay unchanged
    // until then.
    const std::vector<std::string> env_strings = build_env(env);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env_strings) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Clearing the descriptor flags drops close-on-exec, so execve leaves the descriptor open.
        if (keep_fd >= 0) {
            ::fcntl(keep_fd, F_SETFD, 0);
        }
        // Its own process group, so that the test can end it with everything it started.
        ::setpgid(0, 0);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are closed by now; while one stayed open, reading would never reach
    // end of file.
    return Child(pid, out[0], err[0]);
}

// Leaves -1 in the source, so its destructor neither kills the child nor closes descriptors now
// owned here.
Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_out_fd(std::exchange(other.m_out_fd, -1)),
      m_err_fd(std::exchange(other.m_err_fd, -1)), m_out(std::move(other.m_out)), m_err(std::move(other.m_err)),
      m_scanned(other.m_scanned), m_exit(other.m_exit)
{
}

Child::~Child()
{
    // A collected child is skipped because its pid may already belong to another process. The
    // second kill reaches a child that has not yet made its own group.
    if (m_pid > 0 && !m_exit) {
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out_fd >= 0) {
        ::close(m_out_fd);
    }
    if (m_err_fd >= 0) {
        ::close(m_err_fd);
    }
}

// Makes one poll and at most one read per stream, so callers loop. poll ignores negative
// descriptors, which lets a finished stream keep its place in the array.
bool Child::pump(std::chrono::milliseconds wait)
{
    pollfd fds[2] = {{m_out_fd, POLLIN, 0}, {m_err_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
    if (ready <= 0) {
        return ready == 0 || errno == EINTR;
    }
    bool open = false;
    for (int i = 0; i < 2; ++i) {
        int& fd = i == 0 ? m_out_fd : m_err_fd;
        if (fd < 0) {
            continue;
        }
        if ((fds[i].revents & (POLLIN | POLLHUP)) != 0) {
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? m_out : m_err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                ::close(fd);
                // fd refers to the member, so this is how the other methods learn that the stream
                // ended.
                fd = -1;
                continue;
            }
        }
        open = true;
    }
    return open || m_out_fd >= 0 || m_err_fd >= 0;
}

std::optional<std::string> Child::wait_line(const std::string& prefix, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (true) {
        std::size_t end;
        while ((end = m_out.find('\n', m_scanned)) != std::string::npos) {
            std::string line = m_out.substr(m_scanned, end - m_scanned);
            // Moves past the line whether or not it matches, so each line is tested once. With
            // "a\nready 1\n" and the prefix "ready", m_scanned goes from 0 to 2, then to 10.
            m_scanned = end + 1;
            if (line.starts_with(prefix)) {
                return line;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || (m_out_fd < 0 && m_err_fd < 0)) {
            return std::nullopt;
        }
        if (!pump(std::min(left, std::chrono::milliseconds(100)))) {
            if (m_out_fd < 0) {
                continue;
            }
        }
    }
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!m_exit) {
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // A child ended by SIGKILL (9) gives 128 + 9 = 137.
            m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        // Reading while waiting keeps the child from blocking on a full pipe and so never ending.
        if (m_out_fd >= 0 || m_err_fd >= 0) {
            pump(std::chrono::milliseconds(20));
        } else {
            ::usleep(20000);
        }
    }
    // Collects output still in the pipes. The extra second bounds this, since a process the child
    // started may hold a write end open.
    while (m_out_fd >= 0 || m_err_fd >= 0) {
        if (!pump(std::chrono::milliseconds(100))) {
            break;
        }
        if (Clock::now() >= deadline + std::chrono::seconds(1)) {
            break;
        }
    }
    return m_exit;
}

void Child::signal(int sig) const
{
    if (m_pid > 0) {
        ::kill(m_pid, sig);
    }
}

RunResult run(const std::vector<std::string>& argv, const EnvChanges& env, std::chrono::milliseconds timeout)
{
    Child child = Child::spawn(argv, env);
    RunResult result;
    // On a timeout the code is -1, and the child is killed when `child` goes out of scope.
    result.code = child.wait_exit(timeout).value_or(-1);
    result.out = child.standard_output();
    return result;
}

} // namespace orvane::test
