/*
 * Reports the launcher's unexpected failures and decides whether the process survives them.
 * Uncaught exceptions, std::terminate and fault() all lead to report_crash, which appends to
 * crash.log and then shows the message. Fatal signals take a separate path through the platform
 * handlers. install_crash_hook must run first: it sets the box and the main thread that the other
 * functions consult.
 */
#include "shell/crash_hook.hpp"

#include "app/app_id.hpp"
#include "app/fault.hpp"
#include "app/version.hpp"
#include "platform/dirs.hpp"
#include "platform/fatal_signals.hpp"
#include "platform/fs.hpp"
#include "platform/user_texts.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <thread>

namespace orvane {
namespace {

std::atomic<CrashBox> g_box{nullptr};
// Not atomic itself: it is written before g_installed becomes true and read only after that flag
// was seen true, which makes the read from other threads safe.
std::thread::id g_main_thread;
std::atomic<bool> g_installed{false};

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

void install_signal_handlers()
{
    // Without a data folder there is nowhere to write; the process still ends as usual.
    if (auto dir = crash_dir()) {
        // Folder, log path and version are worked out now, in ordinary code, and not once a signal
        // has arrived.
        platform::install_fatal_handlers(*dir, *dir / "crash.log", launcher_version());
    }
}

[[noreturn]] void on_terminate() noexcept
{
    if (std::current_exception()) {
        report_current_exception();
    } else {
        report_crash(kUnknownSite, "std::terminate was called without an exception");
    }
    // Ends without running static destructors or exit handlers, and without the SIGABRT that
    // std::abort would raise.
    std::_Exit(kCrashExitCode);
}

} // namespace

std::string crash_report(const CrashSite& site, std::optional<std::string_view> message)
{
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
    g_installed.store(true);
    std::set_terminate(&on_terminate);
    if (options.fatal_signals) {
        install_signal_handlers();
    }
}

bool on_main_thread() noexcept
{
    // False on every thread until the hook is installed; until then fault() throws instead of
    // ending the process.
    return g_installed.load() && std::this_thread::get_id() == g_main_thread;
}

void report_crash(const CrashSite& site, std::optional<std::string_view> message) noexcept
{
    // Declared outside the first try because the message needs it too. The two blocks are separate
    // so that a failure while writing the log still lets the message appear.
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
    try {
        show_box(crash_message(platform::crash_folder_for_user(dir)));
    } catch (...) {
    }
}

void report_current_exception() noexcept
{
    try {
        // Rethrows the exception being handled to sort it by type. Call this only while one is
        // being handled: a bare throw without one calls std::terminate.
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
    // On the main thread crash() never returns. Elsewhere the report is made first and FaultRaised
    // then unwinds the thread, its type telling report_current_exception not to report it twice.
    if (on_main_thread()) {
        crash(site, message);
    }
    report_crash(site, message);
    throw FaultRaised(std::string(message));
}

} // namespace orvane
