/*
 * Leaves a short crash record in a log file when the process dies from a fatal signal. The install
 * step copies the folder, log path and version into fixed static buffers and only then registers
 * the handler, which reads nothing but those buffers and the signal number. After writing, the
 * handler hands the signal back to its default action, so the process still ends as it would have
 * without it.
 */
#include "platform/fatal_signals.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::platform {
namespace {

// What the signal handler needs, prepared while allocating is still allowed.
char g_signal_dir[4096];
// An empty string here means no log: the handler then skips the folder and the file and only
// re-raises.
char g_signal_log[4096];
char g_signal_version[64];

void write_all(int fd, const char* text)
{
    std::size_t left = std::strlen(text);
    while (left > 0) {
        // write may take fewer bytes than asked, so the loop advances by what was taken. Any error
        // ends it, as the handler has nobody to report to.
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0) {
            return;
        }
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

const char* signal_name(int sig)
{
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV: invalid memory reference";
    case SIGBUS:
        return "SIGBUS: bad memory access";
    case SIGILL:
        return "SIGILL: illegal instruction";
    case SIGFPE:
        return "SIGFPE: arithmetic fault";
    case SIGABRT:
        return "SIGABRT: aborted";
    default:
        return "fatal signal";
    }
}

// Only async-signal-safe calls from here on: mkdir, open, write, close, signal, raise.
void on_fatal_signal(int sig)
{
    if (g_signal_log[0] != '\0') {
        ::mkdir(g_signal_dir, 0700);
        const int fd = ::open(g_signal_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            write_all(fd, "v");
            write_all(fd, g_signal_version);
            write_all(fd, " panicked at <signal>:0:0:\n");
            write_all(fd, signal_name(sig));
            write_all(fd, "\n");
            ::close(fd);
        }
    }
    // Let the default action end the process, with its core dump where enabled.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

} // namespace

void install_fatal_handlers(const std::filesystem::path& log_dir,
                            const std::filesystem::path& log_file, std::string_view version)
{
    // One byte is kept for the terminator: a version of 70 bytes is cut to 63.
    const std::size_t kept = std::min(version.size(), sizeof g_signal_version - 1);
    std::memcpy(g_signal_version, version.data(), kept);
    g_signal_version[kept] = '\0';
    const std::string dir = log_dir.string();
    const std::string file = log_file.string();
    // Paths are stored whole or not at all, since a cut path would name some other file. The
    // longest that fits is 4095 bytes, and size() + 1 copies the terminator too.
    if (dir.size() < sizeof g_signal_dir && file.size() < sizeof g_signal_log) {
        std::memcpy(g_signal_dir, dir.c_str(), dir.size() + 1);
        std::memcpy(g_signal_log, file.c_str(), file.size() + 1);
    } else {
        g_signal_log[0] = '\0';
    }
    struct sigaction action {};
    action.sa_handler = &on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // The action falls back to the default on entry, so a second fault of the same kind inside the
    // handler cannot run it again.
    action.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        ::sigaction(sig, &action, nullptr);
    }
}

} // namespace orvane::platform
