#include "tool_process.hpp"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace orvane::test {
namespace {

[[noreturn]] void exec_child(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

int wait_exit(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                 const ToolLimits& limits)
{
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork");
    }
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::close(err[0]);
        ::close(err[1]);
        ::close(STDIN_FILENO);
        if (limits.max_file_size) {
            // Without this the kernel would kill the tool instead of failing the write.
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{*limits.max_file_size, *limits.max_file_size};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        exec_child(program, args);
    }
    ::close(out[1]);
    ::close(err[1]);
    ToolRun run;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    run.exit_code = wait_exit(pid);
    return run;
}

RunningTool::RunningTool(const std::string& program, const std::vector<std::string>& args)
{
    int out[2];
    if (::pipe(out) != 0) {
        throw std::runtime_error("pipe");
    }
    m_pid = ::fork();
    if (m_pid < 0) {
        throw std::runtime_error("fork");
    }
    if (m_pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::close(STDIN_FILENO);
        exec_child(program, args);
    }
    ::close(out[1]);
    m_out = out[0];
}

RunningTool::~RunningTool()
{
    if (m_pid > 0) {
        (void)stop(SIGKILL);
    }
    if (m_out >= 0) {
        ::close(m_out);
    }
}

std::string RunningTool::read_line()
{
    for (;;) {
        if (const auto end = m_buffer.find('\n'); end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return line;
        }
        char buffer[4096];
        const ssize_t n = ::read(m_out, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::exchange(m_buffer, {});
        }
        m_buffer.append(buffer, static_cast<std::size_t>(n));
    }
}

int RunningTool::stop(int signal)
{
    if (m_pid <= 0) {
        return -1;
    }
    ::kill(m_pid, signal);
    const int code = wait_exit(m_pid);
    m_pid = -1;
    return code;
}

} // namespace orvane::test
