// The Windows form of running the tools in tests: CreateProcessW with pipes.
#include "tool_process.hpp"

#include "support/windows_spawn.hpp"

#include <stdexcept>
#include <thread>
#include <utility>

namespace orvane::test {
namespace {

int exit_code_of(HANDLE process, DWORD wait_ms)
{
    if (::WaitForSingleObject(process, wait_ms) != WAIT_OBJECT_0) {
        return -1;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    return static_cast<int>(code);
}

std::vector<std::string> command(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

} // namespace

ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                 const ToolLimits& limits)
{
    if (limits.max_file_size) {
        throw std::runtime_error(
            "a file size limit needs RLIMIT_FSIZE, which Windows does not have");
    }
    windows::Pipe out;
    windows::Pipe err;
    if (!out.open() || !err.open()) {
        throw std::runtime_error("CreatePipe");
    }
    PROCESS_INFORMATION info{};
    const bool started = windows::start(command(program, args), windows::environment_block({}),
                                        out.write, err.write, 0, info);
    ::CloseHandle(out.write);
    ::CloseHandle(err.write);
    if (!started) {
        ::CloseHandle(out.read);
        ::CloseHandle(err.read);
        throw std::runtime_error("CreateProcessW");
    }
    ::CloseHandle(info.hThread);
    ToolRun run;
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
        const std::size_t before = run.out.size() + run.err.size();
        out_open = out_open && windows::drain(out.read, run.out);
        err_open = err_open && windows::drain(err.read, run.err);
        if (run.out.size() + run.err.size() == before) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ::CloseHandle(out.read);
    ::CloseHandle(err.read);
    run.exit_code = exit_code_of(info.hProcess, INFINITE);
    // The tools write text, which ends its lines with CR LF on Windows; the tests compare
    // lines.
    for (std::string* text : {&run.out, &run.err}) {
        std::string::size_type at = 0;
        while ((at = text->find("\r\n", at)) != std::string::npos) {
            text->erase(at, 1);
            ++at;
        }
    }
    ::CloseHandle(info.hProcess);
    return run;
}

RunningTool::RunningTool(const std::string& program, const std::vector<std::string>& args)
{
    windows::Pipe out;
    if (!out.open()) {
        throw std::runtime_error("CreatePipe");
    }
    // Standard error goes where this process's goes.
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    HANDLE err_copy = nullptr;
    if (err == nullptr || err == INVALID_HANDLE_VALUE ||
        !::DuplicateHandle(::GetCurrentProcess(), err, ::GetCurrentProcess(), &err_copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        err_copy = out.write;
    }
    PROCESS_INFORMATION info{};
    // Its own process group, so that a Ctrl+Break reaches the tool alone.
    const bool started = windows::start(command(program, args), windows::environment_block({}),
                                        out.write, err_copy, CREATE_NEW_PROCESS_GROUP, info);
    ::CloseHandle(out.write);
    if (err_copy != out.write) {
        ::CloseHandle(err_copy);
    }
    if (!started) {
        ::CloseHandle(out.read);
        throw std::runtime_error("CreateProcessW");
    }
    ::CloseHandle(info.hThread);
    m_pid = static_cast<pid_t>(info.dwProcessId);
    m_process = info.hProcess;
    m_out_pipe = out.read;
}

RunningTool::~RunningTool()
{
    if (m_process != nullptr) {
        ::TerminateProcess(static_cast<HANDLE>(m_process), 1);
        ::WaitForSingleObject(static_cast<HANDLE>(m_process), 5000);
        ::CloseHandle(static_cast<HANDLE>(m_process));
    }
    if (m_out_pipe != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(m_out_pipe));
    }
}

std::string RunningTool::read_line()
{
    for (;;) {
        if (const auto end = m_buffer.find('\n'); end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        char buffer[4096];
        DWORD got = 0;
        if (!::ReadFile(static_cast<HANDLE>(m_out_pipe), buffer, sizeof buffer, &got, nullptr) ||
            got == 0) {
            return std::exchange(m_buffer, {});
        }
        m_buffer.append(buffer, got);
    }
}

int RunningTool::stop(int /*signal*/)
{
    if (m_process == nullptr) {
        return -1;
    }
    auto* process = static_cast<HANDLE>(m_process);
    int code = kStopNotDelivered;
    if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(m_pid))) {
        code = exit_code_of(process, 10000);
    }
    if (code < 0) {
        ::TerminateProcess(process, 1);
        ::WaitForSingleObject(process, 5000);
    }
    ::CloseHandle(process);
    m_process = nullptr;
    m_pid = -1;
    return code;
}

} // namespace orvane::test
