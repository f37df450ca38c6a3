// The Windows form of the test's child processes: CreateProcessW with pipes for the
// standard streams, read by polling so that no thread is needed.
#include "support/process.hpp"

#include "support/windows_spawn.hpp"

#include <thread>
#include <utility>

namespace orvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// Takes the handle by reference and nulls it, so a second call does nothing and a null pipe means
// a finished one.
void close_handle(void*& handle)
{
    if (handle != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(handle));
        handle = nullptr;
    }
}

} // namespace

Child Child::spawn(const std::vector<std::string>& argv, const EnvChanges& env, int /*keep_fd*/)
{
    windows::Pipe out;
    windows::Pipe err;
    // A Child without a process handle stands for a failed start: wait_exit returns nothing at
    // once and signal does nothing.
    if (!out.open() || !err.open()) {
        return Child(-1, nullptr, nullptr, nullptr);
    }
    PROCESS_INFORMATION info{};
    const bool started =
        windows::start(argv, windows::environment_block(env), out.write, err.write, 0, info);
    ::CloseHandle(out.write);
    ::CloseHandle(err.write);
    // The parent's write ends are closed before this test, on success and failure alike. Were they
    // kept, the pipes would not report their end when the child exits.
    if (!started) {
        ::CloseHandle(out.read);
        ::CloseHandle(err.read);
        return Child(-1, nullptr, nullptr, nullptr);
    }
    ::CloseHandle(info.hThread);
    // The process handle is kept for waiting and for reading the exit code; the thread handle is
    // not needed after the start.
    return Child(static_cast<pid_t>(info.dwProcessId), info.hProcess, out.read, err.read);
}

// Nulls the source's handles, so that its destructor neither ends the process nor closes them a
// second time.
Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_out(std::move(other.m_out)),
      m_err(std::move(other.m_err)), m_process(std::exchange(other.m_process, nullptr)),
      m_out_pipe(std::exchange(other.m_out_pipe, nullptr)),
      m_err_pipe(std::exchange(other.m_err_pipe, nullptr)), m_scanned(other.m_scanned),
      m_exit(other.m_exit)
{
}

Child::~Child()
{
    // Termination is asynchronous, so the wait gives the process up to five seconds to be gone
    // before its handle is closed.
    if (m_process != nullptr && !m_exit) {
        ::TerminateProcess(static_cast<HANDLE>(m_process), 137);
        ::WaitForSingleObject(static_cast<HANDLE>(m_process), 5000);
    }
    close_handle(m_process);
    close_handle(m_out_pipe);
    close_handle(m_err_pipe);
}

// Polls both pipes every 5 ms until something arrives, both are closed or `wait` has passed. The
// check comes after the work, so even a wait of zero drains each pipe once.
bool Child::pump(std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    do {
        // The combined size before and after shows whether this pass read anything; new data ends
        // the pump early so that the caller can look at it.
        const std::size_t before = m_out.size() + m_err.size();
        if (m_out_pipe != nullptr && !windows::drain(static_cast<HANDLE>(m_out_pipe), m_out)) {
            close_handle(m_out_pipe);
        }
        if (m_err_pipe != nullptr && !windows::drain(static_cast<HANDLE>(m_err_pipe), m_err)) {
            close_handle(m_err_pipe);
        }
        if (m_out.size() + m_err.size() != before ||
            (m_out_pipe == nullptr && m_err_pipe == nullptr)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < deadline);
    return m_out_pipe != nullptr || m_err_pipe != nullptr;
}

std::optional<std::string> Child::wait_line(const std::string& prefix,
                                            std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (true) {
        std::size_t end;
        while ((end = m_out.find('\n', m_scanned)) != std::string::npos) {
            std::string line = m_out.substr(m_scanned, end - m_scanned);
            // Lines that do not match are passed for good, so a later call sees only what follows.
            // An unfinished line stays unscanned until its newline arrives.
            m_scanned = end + 1;
            // Text-mode output ends lines with "\r\n"; dropping the '\r' makes "ready\r\n" come
            // back as "ready".
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.starts_with(prefix)) {
                return line;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || (m_out_pipe == nullptr && m_err_pipe == nullptr)) {
            return std::nullopt;
        }
        pump(std::min(left, std::chrono::milliseconds(100)));
    }
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout)
{
    if (m_process == nullptr) {
        return m_exit;
    }
    const auto deadline = Clock::now() + timeout;
    while (!m_exit) {
        // A wait of zero only asks whether the process has ended, and it is asked before the
        // deadline is checked, so a zero timeout still notices a finished child.
        if (::WaitForSingleObject(static_cast<HANDLE>(m_process), 0) == WAIT_OBJECT_0) {
            DWORD code = 0;
            ::GetExitCodeProcess(static_cast<HANDLE>(m_process), &code);
            // Codes above INT_MAX turn negative: 0xC0000005, an access violation, becomes
            // -1073741819.
            m_exit = static_cast<int>(code);
            break;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        // Emptying the pipes here keeps a child with much output from stalling on a full one.
        pump(std::chrono::milliseconds(20));
    }
    // What the child wrote just before it ended.
    while (pump(std::chrono::milliseconds(100))) {
        if (Clock::now() >= deadline + std::chrono::seconds(1)) {
            break;
        }
    }
    return m_exit;
}

void Child::signal(int /*sig*/) const
{
    // 137 is what the POSIX form reports for SIGKILL. m_exit is left alone, so wait_exit still has
    // to collect the code.
    if (m_process != nullptr) {
        ::TerminateProcess(static_cast<HANDLE>(m_process), 137);
    }
}

RunResult run(const std::vector<std::string>& argv, const EnvChanges& env,
              std::chrono::milliseconds timeout)
{
    Child child = Child::spawn(argv, env);
    RunResult result;
    // Output is read during wait_exit, so it has to come before standard_output. After a timeout
    // the text so far is returned with code -1.
    result.code = child.wait_exit(timeout).value_or(-1);
    result.out = child.standard_output();
    return result;
}

} // namespace orvane::test
