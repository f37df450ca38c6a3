#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvane::test {

using namespace std::chrono_literals;

/// Environment changes for a child: a value sets the variable, nothing removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

/// A program started by a test, its standard output read line by line. Standard error
/// is kept too. A child still running when the object goes is killed.
class Child {
public:
    /// Starts `argv` with this process's environment changed by `env`. `keep_fd`, when
    /// not -1, stays open in the child under the same number (POSIX only).
    static Child spawn(const std::vector<std::string>& argv, const EnvChanges& env = {},
                       int keep_fd = -1);

    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child();

    [[nodiscard]] pid_t pid() const { return m_pid; }

    /// Waits for a line of standard output that starts with `prefix` and returns it;
    /// nothing when the child ended or `timeout` passed first.
    std::optional<std::string> wait_line(const std::string& prefix,
                                         std::chrono::milliseconds timeout);

    /// Waits for the child to end; its exit code, 128 + signal for a signal, or nothing
    /// on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

    /// Sends `sig`; on Windows, which has no signals, any of them ends the process.
    void signal(int sig) const;

    /// Everything read so far, for failure messages.
    [[nodiscard]] std::string output() const { return m_out + m_err; }
    [[nodiscard]] const std::string& standard_output() const { return m_out; }
    [[nodiscard]] const std::string& error_output() const { return m_err; }

private:
    Child(pid_t pid, int out, int err) : m_pid(pid), m_out_fd(out), m_err_fd(err) {}
    Child(pid_t pid, void* process, void* out, void* err)
        : m_pid(pid), m_process(process), m_out_pipe(out), m_err_pipe(err)
    {
    }
    /// Reads what is available, waiting at most `wait`; false when both pipes closed.
    bool pump(std::chrono::milliseconds wait);

    pid_t m_pid = -1;
    int m_out_fd = -1;
    int m_err_fd = -1;
    std::string m_out;
    std::string m_err;
    // Windows: the process and the read ends of its pipes, as handles.
    void* m_process = nullptr;
    void* m_out_pipe = nullptr;
    void* m_err_pipe = nullptr;
    std::size_t m_scanned = 0;
    std::optional<int> m_exit;
};

/// Runs `argv` to its end and returns its exit code and standard output.
struct RunResult {
    int code = -1;
    std::string out;
};
RunResult run(const std::vector<std::string>& argv, const EnvChanges& env = {},
              std::chrono::milliseconds timeout = 10s);

} // namespace orvane::test
