#include "platform/fatal_signals.hpp"

#include "platform/windows/win32.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>

namespace orvane::platform {
namespace {

/// Stack kept for the report after a stack overflow: the handler's frames and the
/// kernel calls that open and append to the log, with room to spare.
constexpr ULONG kStackReserve = 64 * 1024;

// What the handlers need, prepared while allocating is still allowed: a failing
// process may have a broken heap, so the handlers only copy from here.
wchar_t g_dir[4096];
wchar_t g_log[4096];
char g_version[64];

void write_text(HANDLE file, const char* text)
{
    DWORD written = 0;
    (void)::WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

const char* exception_name(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
        return "EXCEPTION_ACCESS_VIOLATION: invalid memory reference";
    case EXCEPTION_IN_PAGE_ERROR:
        return "EXCEPTION_IN_PAGE_ERROR: bad memory access";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
        return "EXCEPTION_ILLEGAL_INSTRUCTION: illegal instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
        return "EXCEPTION_INT_DIVIDE_BY_ZERO: arithmetic fault";
    case EXCEPTION_STACK_OVERFLOW:
        return "EXCEPTION_STACK_OVERFLOW: stack overflow";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
        return "EXCEPTION_DATATYPE_MISALIGNMENT: misaligned access";
    default:
        return "unhandled exception";
    }
}

/// Appends one report; only kernel calls on prepared data, no allocation.
void append_report(const char* what)
{
    if (g_log[0] == L'\0') {
        return;
    }
    (void)::CreateDirectoryW(g_dir, nullptr);
    HANDLE file = ::CreateFileW(g_log, FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    write_text(file, "v");
    write_text(file, g_version);
    write_text(file, " panicked at <exception>:0:0:\n");
    write_text(file, what);
    write_text(file, "\n");
    ::CloseHandle(file);
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info)
{
    append_report(exception_name(info != nullptr && info->ExceptionRecord != nullptr
                                     ? info->ExceptionRecord->ExceptionCode
                                     : 0));
    // Let Windows end the process as it would have, with its own error reporting.
    return EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int)
{
    append_report("SIGABRT: aborted");
    // The C runtime ends the process once this returns.
}

bool copy_wide(wchar_t (&out)[4096], const std::filesystem::path& path)
{
    const std::wstring& text = path.native();
    if (text.size() >= std::size(out)) {
        out[0] = L'\0';
        return false;
    }
    std::copy(text.begin(), text.end(), out);
    out[text.size()] = L'\0';
    return true;
}

} // namespace

void install_fatal_handlers(const std::filesystem::path& log_dir,
                            const std::filesystem::path& log_file, std::string_view version)
{
    const std::size_t kept = std::min(version.size(), sizeof g_version - 1);
    std::memcpy(g_version, version.data(), kept);
    g_version[kept] = '\0';
    if (!copy_wide(g_dir, log_dir) || !copy_wide(g_log, log_file)) {
        g_log[0] = L'\0';
    }
    // A stack overflow leaves the failing thread only the guard page's few kilobytes,
    // too little for the report's system calls: the handler would overflow again and
    // Windows would end the process without a word. Reserving stack that becomes usable
    // once the guard page is hit lets the report be written. This covers the thread that
    // installs the handlers, the main thread, where the launcher's own work runs.
    ULONG reserve = kStackReserve;
    (void)::SetThreadStackGuarantee(&reserve);
    ::SetUnhandledExceptionFilter(&on_unhandled_exception);
    // abort() is not an exception on Windows but the C runtime's signal.
    std::signal(SIGABRT, &on_abort);
}

} // namespace orvane::platform
