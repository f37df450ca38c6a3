/*
 * Records a fatal failure in crash.log and tells the user about it. Three paths lead here: fault()
 * and crash() called by code, the terminate handler for exceptions nobody caught, and a signal
 * handler. The first two meet in report_crash, which appends to the log and then shows the box;
 * the signal path writes the log from buffers filled at installation and shows no box.
 * install_crash_hook has to run on the main thread, because it records the calling thread as such.
 */
#include "app/crash_hook.hpp"

#include "app/app_id.hpp"
#include "app/fault.hpp"
#include "app/version.hpp"
#include "platform/dirs.hpp"
#include "platform/fs.hpp"
#include "platform/user_texts.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace orvane {
namespace {

// Null until a box is installed; show_box then falls back to stderr.
std::atomic<CrashBox> g_box{nullptr};
// Plain, not atomic: it is written before g_installed is set and read only after that flag is seen
// true.
std::thread::id g_main_thread;
std::atomic<bool> g_installed{false};

// What the signal handler needs, prepared while allocating is still allowed.
char g_signal_dir[4096];
// Empty means there is no usable log path, and the signal handler then writes nothing.
char g_signal_log[4096];
char g_signal_version[64];

void box_to_stderr(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void show_box(std::string_view text)
{
    CrashBox box = g_box.load();
    (box != nullptr ? box : &box_to_stderr)(text);
}

std::optional<std::filesystem::path> crash_dir()
{
    auto roaming = platform::roaming_data_dir();
    if (!roaming) {
        return std::nullopt;
    }
    return *roaming / kAppId;
}

void write_all(int fd, const char* text)
{
    std::size_t left = std::strlen(text);
    while (left > 0) {
        // write may take only part of the text: if 6 of 10 bytes go out, the loop continues with
        // the last 4. An error or a zero result ends it, so it cannot spin.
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
        // The result of mkdir is not needed: an existing folder is fine, and a missing one makes
        // this open fail, which skips the report.
        const int fd = ::open(g_signal_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // Builds the same layout as crash_report piece by piece, since formatting could
            // allocate.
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

void install_signal_handlers()
{
    const std::string_view version = launcher_version();
    // Leaves room for the terminator, so a version longer than 63 characters is cut.
    const std::size_t kept = std::min(version.size(), sizeof g_signal_version - 1);
    std::memcpy(g_signal_version, version.data(), kept);
    g_signal_version[kept] = '\0';
    if (auto log = crash_log_path()) {
        const std::string dir = log->parent_path().string();
        const std::string file = log->string();
        // Both paths must fit with their terminator, at most 4095 characters each; otherwise both
        // buffers stay empty.
        if (dir.size() < sizeof g_signal_dir && file.size() < sizeof g_signal_log) {
            std::memcpy(g_signal_dir, dir.c_str(), dir.size() + 1);
            std::memcpy(g_signal_log, file.c_str(), file.size() + 1);
        }
    }
    struct sigaction action {};
    action.sa_handler = &on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // The default action is restored on entry, so a second fault of the same kind inside the
    // handler ends the process instead of re-entering it.
    action.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        ::sigaction(sig, &action, nullptr);
    }
}

[[noreturn]] void on_terminate() noexcept
{
    // report_current_exception rethrows, which needs an active exception; without one it would
    // call terminate again.
    if (std::current_exception()) {
        report_current_exception();
    } else {
        report_crash(kUnknownSite, "std::terminate was called without an exception");
    }
    // Unlike abort, this raises no SIGABRT, so the signal handler does not log the same failure
    // twice.
    std::_Exit(kCrashExitCode);
}

} // namespace

std::string crash_report(const CrashSite& site, std::optional<std::string_view> message)
{
    // A site of a.cpp, 3, 7 with the message "boom" gives "panicked at a.cpp:3:7:" and "boom" on
    // the next line; without a message that line is empty.
    std::string description =
        fmt::format("panicked at {}:{}:{}:\n{}", site.file, site.line, site.column,
                    message.value_or(std::string_view{}));
    return fmt::format("v{} {}\n", launcher_version(), description);
}

std::string crash_message(std::string_view folder_for_user)
{
    return fmt::format("El launcher se cerró por un error inesperado.\n"
                       "The launcher stopped after an unexpected error.\n"
                       "\n"
                       "Volvé a abrirlo. Si se repite, mandanos el archivo crash.log de {}.",
                       folder_for_user);
}

std::optional<std::filesystem::path> crash_log_path()
{
    auto dir = crash_dir();
    if (!dir) {
        return std::nullopt;
    }
    return *dir / "crash.log";
}

void install_crash_hook(const CrashHookOptions& options)
{
    g_box.store(options.box);
    g_main_thread = std::this_thread::get_id();
    // Set after the thread id, so on_main_thread never compares against an id not yet stored.
    g_installed.store(true);
    std::set_terminate(&on_terminate);
    if (options.fatal_signals) {
        install_signal_handlers();
    }
}

bool on_main_thread() noexcept
{
    return g_installed.load() && std::this_thread::get_id() == g_main_thread;
}

void report_crash(const CrashSite& site, std::optional<std::string_view> message) noexcept
{
    // Declared outside the try block because the box below names the folder, even when writing the
    // log failed.
    std::optional<std::filesystem::path> dir;
    try {
        dir = crash_dir();
        if (dir) {
            // Losing the report is better than failing inside the failure handler.
            (void)platform::create_dirs(*dir);
            (void)platform::append_file(*dir / "crash.log", crash_report(site, message));
        }
    } catch (...) {
    }
    // A separate try block, so that a failed log write does not also cost the user the message.
    try {
        show_box(crash_message(platform::crash_folder_for_user(dir)));
    } catch (...) {
    }
}

void report_current_exception() noexcept
{
    try {
        // Rethrows the exception being handled to sort it by type; call this only from a catch
        // block or the terminate handler.
        throw;
    } catch (const FaultRaised&) {
        // fault() reported it before throwing.
    } catch (const std::exception& e) {
        report_crash(kUnknownSite, e.what());
    } catch (...) {
        report_crash(kUnknownSite, std::nullopt);
    }
}

void crash(const CrashSite& site, std::optional<std::string_view> message) noexcept
{
    report_crash(site, message);
    std::_Exit(kCrashExitCode);
}

void fault(std::string_view message, std::source_location where)
{
    const CrashSite site{where.file_name(), where.line(), where.column()};
    // Ends the process on the main thread. Other threads report and throw, so their caller can
    // unwind; before the hook is installed every thread takes that route.
    if (on_main_thread()) {
        crash(site, message);
    }
    report_crash(site, message);
    throw FaultRaised(std::string(message));
}

} // namespace orvane
