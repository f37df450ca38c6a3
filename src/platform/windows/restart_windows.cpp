#include "platform/restart.hpp"

#include "platform/windows/command_line.hpp"
#include "platform/windows/held_instances.hpp"
#include "platform/windows/win32.hpp"

#include <cstdio>

namespace orvane::platform {

SysError restart_process(const std::filesystem::path& exe, const std::vector<std::string>& args)
{
    // Windows cannot replace a running process's program: the new process is started
    // beside this one, which then ends. It must find the single instance free.
    win::release_held_instances();
    // A console, if there is one, is shared as before.
    if (const unsigned long error = win::start_process(exe, args, 0, {}); error != 0) {
        return SysError::from_number(static_cast<int>(error));
    }
    std::fflush(nullptr);
    ::ExitProcess(0);
}

} // namespace orvane::platform
