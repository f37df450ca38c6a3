#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvane::test {

struct ToolRun {
    int exit_code = -1; ///< the exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

struct ToolLimits {
    /// The largest file the tool may write (RLIMIT_FSIZE); larger writes fail with EFBIG,
    /// which stands in for a full disk. POSIX only: the Windows form refuses to run.
    std::optional<std::uint64_t> max_file_size;
};

/// Runs `program` with `args` to completion, capturing both output streams.
[[nodiscard]] ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                               const ToolLimits& limits = {});

/// A long-running tool (a server): started, read line by line, stopped with a signal.
class RunningTool {
public:
    RunningTool(const std::string& program, const std::vector<std::string>& args);
    ~RunningTool();
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    /// The next line of standard output without its line feed; empty at the end.
    [[nodiscard]] std::string read_line();
    /// Sends `signal` and waits for the exit; answers the exit status or -1. On Windows
    /// every signal is a Ctrl+Break to the tool's own process group; where no console
    /// carries one (Wine without a terminal) the tool is ended and the answer is
    /// `kStopNotDelivered`.
    int stop(int signal);
    static constexpr int kStopNotDelivered = -2;

private:
    pid_t m_pid = -1;
    int m_out = -1;
    // Windows: the process and the read end of its output, as handles.
    void* m_process = nullptr;
    void* m_out_pipe = nullptr;
    std::string m_buffer;
};

} // namespace orvane::test
