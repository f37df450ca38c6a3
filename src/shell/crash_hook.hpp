#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

/// The launcher's answer to its own unexpected failures: one report appended to
/// crash.log in the per-user data folder and a bilingual message box.
namespace orvane {

/// The caption of every message box of the launcher.
inline constexpr std::string_view kMessageCaption = "Taldrenor";

/// How the process ends after a failure on the main thread.
inline constexpr int kCrashExitCode = 70;

/// Where a failure happened, as far as it is known.
struct CrashSite {
    std::string_view file;
    std::uint_least32_t line = 0;
    std::uint_least32_t column = 0;
};

/// The site used when the runtime gives none (an exception nobody caught).
inline constexpr CrashSite kUnknownSite{"<unknown>", 0, 0};

/// "v1.1.0 panicked at FILE:LINE:COLUMN:\n" followed by the message and a line feed;
/// without a message (the failure carried no text) nothing follows the first line.
[[nodiscard]] std::string crash_report(const CrashSite& site,
                                       std::optional<std::string_view> message);

/// The text of the crash message box, naming `folder_for_user` as the place of crash.log.
[[nodiscard]] std::string crash_message(std::string_view folder_for_user);

/// crash.log in the per-user data folder; nothing when that folder is unknown.
[[nodiscard]] std::optional<std::filesystem::path> crash_log_path();

/// Shows the crash message to the user and returns when it has been dismissed.
using CrashBox = void (*)(std::string_view text);

struct CrashHookOptions {
    /// The launcher passes its message box; tools without a window leave standard error.
    CrashBox box = nullptr;
    /// Also report SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. Only crash.log is
    /// written for them: nothing else is safe inside a signal handler.
    bool fatal_signals = false;
};

/// Installs the hook for the whole process and makes the calling thread the main
/// thread: uncaught exceptions and `std::terminate` are reported, and `fault()` on this
/// thread ends the process. Call it first thing in `main`.
void install_crash_hook(const CrashHookOptions& options);

/// Whether the calling thread is the one that installed the hook.
[[nodiscard]] bool on_main_thread() noexcept;

/// Appends the report to crash.log and shows the crash message; every failure of its
/// own is ignored. Returns when the user has closed the message.
void report_crash(const CrashSite& site, std::optional<std::string_view> message) noexcept;

/// Reports the exception that is being handled, as for an uncaught one. A
/// `FaultRaised` has been reported already and is not reported again.
void report_current_exception() noexcept;

/// Reports a failure on the main thread and ends the process.
[[noreturn]] void crash(const CrashSite& site, std::optional<std::string_view> message) noexcept;

} // namespace orvane
