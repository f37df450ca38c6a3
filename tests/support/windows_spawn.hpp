#pragma once
// Starting a test's child program on Windows: the command line, the environment block
// and the pipes of its standard streams. Only the Windows forms of the process helpers
// include this.

#include "platform/windows/command_line.hpp"
#include "platform/windows/win32.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test::windows {

using platform::win::append_quoted;
using platform::win::widen;

/// The program path with Windows separators: a path such as "/work/x.exe" names the
/// same file on the current drive, which under Wine is the one that maps "/".
inline std::wstring program_path(const std::string& program)
{
    std::wstring path = widen(program);
    for (wchar_t& c : path) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return path;
}

inline std::wstring command_line(const std::vector<std::string>& argv)
{
    std::wstring line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) {
            line += L' ';
        }
        append_quoted(line, i == 0 ? program_path(argv[0]) : widen(argv[i]), false);
    }
    return line;
}

/// This process's environment with `changes` applied (a value sets, nothing removes), as
/// a block for CreateProcessW with CREATE_UNICODE_ENVIRONMENT. Names compare without case.
inline std::wstring
environment_block(const std::map<std::string, std::optional<std::string>>& changes)
{
    struct NoCase {
        bool operator()(const std::wstring& a, const std::wstring& b) const
        {
            return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                          static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
        }
    };
    std::map<std::wstring, std::wstring, NoCase> env;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            const std::wstring text = entry;
            // Entries such as "=C:=C:\" (per-drive folders) start with '='.
            const auto eq = text.find(L'=', 1);
            if (eq != std::wstring::npos) {
                env[text.substr(0, eq)] = text.substr(eq + 1);
            }
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            env[widen(name)] = widen(*value);
        } else {
            env.erase(widen(name));
        }
    }
    std::wstring out;
    for (const auto& [name, value] : env) {
        out += name + L'=' + value;
        out += L'\0';
    }
    out += L'\0';
    return out;
}

/// A pipe whose write end a child inherits and whose read end stays here.
struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    bool open()
    {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (!::CreatePipe(&read, &write, &inherit, 0)) {
            return false;
        }
        return ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0) != 0;
    }
};

/// Reads whatever `pipe` holds without blocking; false once the writer is gone and
/// everything has been read.
inline bool drain(HANDLE pipe, std::string& sink)
{
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            return false;
        }
        if (available == 0) {
            return true;
        }
        char buffer[65536];
        DWORD got = 0;
        if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr)) {
            return false;
        }
        sink.append(buffer, got);
    }
}

/// Starts `argv` with its standard output and error on `out` and `err` (standard input
/// closed) and only those handles inherited. Fills `info`; false when it cannot start.
inline bool start(const std::vector<std::string>& argv, const std::wstring& environment, HANDLE out,
                  HANDLE err, DWORD flags, PROCESS_INFORMATION& info)
{
    HANDLE handles[] = {out, err};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        return false;
    }
    ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                out == err ? sizeof(HANDLE) : sizeof handles, nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nullptr;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    startup.lpAttributeList = attributes;
    std::wstring line = command_line(argv);
    std::wstring block = environment;
    const std::wstring program = program_path(argv.at(0));
    const BOOL ok =
        ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                         flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                         block.data(), nullptr, &startup.StartupInfo, &info);
    ::DeleteProcThreadAttributeList(attributes);
    return ok != 0;
}

} // namespace orvane::test::windows
