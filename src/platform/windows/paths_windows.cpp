// Paths as Windows is handed them: the extended form, names opened below an open folder
// through the native call, and how two names of files compare.
#include "platform/fs.hpp"
#include "platform/windows/fs_internal.hpp"

#include "platform/windows/win32.hpp"

#include <algorithm>
#include <winternl.h>

namespace orvane::platform {

std::wstring win::extended_path(const fs::path& path)
{
    const std::wstring& text = path.native();
    constexpr std::wstring_view kExtended = L"\\\\?\\";
    constexpr std::wstring_view kDevice = L"\\\\.\\";
    if (text.empty() || text.starts_with(kExtended) || text.starts_with(kDevice)) {
        return text;
    }
    std::wstring full(text.size() + MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()),
                                                full.data(), nullptr);
        if (length == 0) {
            // Left as it is: the call it is meant for reports what is wrong with it.
            return text;
        }
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        // Too small: `length` is the size needed, its terminating zero included.
        full.resize(length);
    }
    // Reserved device names ("NUL", "CON") come back in the device form.
    if (full.starts_with(kExtended) || full.starts_with(kDevice)) {
        return full;
    }
    if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') {
        return std::wstring(L"\\\\?\\UNC\\") + full.substr(2);
    }
    return std::wstring(kExtended) + full;
}

namespace {

// Opening a name relative to an open folder has no Win32 form; the native call does it
// and is resolved at run time, as every Windows since NT has it in ntdll.
using NtCreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                        PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(NTSTATUS);

struct Native {
    NtCreateFileFn create = nullptr;
    RtlNtStatusToDosErrorFn to_win32 = nullptr;
};

const Native& native()
{
    static const Native functions = [] {
        Native n;
        if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
            n.create = reinterpret_cast<NtCreateFileFn>(
                reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtCreateFile")));
            n.to_win32 = reinterpret_cast<RtlNtStatusToDosErrorFn>(
                reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlNtStatusToDosError")));
        }
        return n;
    }();
    return functions;
}

constexpr ULONG kFileOpen = 0x00000001;        // FILE_OPEN
constexpr ULONG kSynchronousIo = 0x00000020;   // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kCaseInsensitive = 0x00000040; // OBJ_CASE_INSENSITIVE

bool is_slash(wchar_t c) noexcept
{
    return c == L'/' || c == L'\\';
}

/// Object attributes naming `name` below `folder`, without regard to letter case; both
/// must outlive the attributes.
OBJECT_ATTRIBUTES relative_attributes(HANDLE folder, std::wstring& name, UNICODE_STRING& text)
{
    text.Buffer = name.data();
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = folder;
    attributes.ObjectName = &text;
    attributes.Attributes = kCaseInsensitive;
    return attributes;
}

} // namespace

namespace win_fs {

SysResult<std::wstring> relative_name(const wchar_t* relative)
{
    std::wstring name(relative);
    if (name.empty() || is_slash(name[0]) || name.find(L':') != std::wstring::npos) {
        return tl::unexpected(SysError::from_number(ERROR_INVALID_PARAMETER));
    }
    std::replace(name.begin(), name.end(), L'/', L'\\');
    // The extended form of a path takes "." and ".." as they stand, and so does a name
    // relative to an open folder; neither may step out of the folder.
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(name.find(L'\\', start), name.size());
        const std::wstring_view part = std::wstring_view(name).substr(start, end - start);
        if (part == L"." || part == L"..") {
            return tl::unexpected(SysError::from_number(ERROR_INVALID_PARAMETER));
        }
        start = end + 1;
    }
    if (name.size() * sizeof(wchar_t) > 0xFFFE) {
        return tl::unexpected(SysError::from_number(ERROR_FILENAME_EXCED_RANGE));
    }
    return name;
}

SysResult<win::Handle> open_relative(HANDLE folder, const wchar_t* relative, ACCESS_MASK access,
                                     ULONG options)
{
    auto name = relative_name(relative);
    if (!name) {
        return tl::unexpected(name.error());
    }
    const Native& nt = native();
    if (nt.create == nullptr || nt.to_win32 == nullptr) {
        return tl::unexpected(SysError::from_number(ERROR_CALL_NOT_IMPLEMENTED));
    }
    UNICODE_STRING text{};
    OBJECT_ATTRIBUTES attributes = relative_attributes(folder, *name, text);
    IO_STATUS_BLOCK status{};
    HANDLE handle = nullptr;
    const NTSTATUS result = nt.create(&handle, access | SYNCHRONIZE, &attributes, &status, nullptr,
                                      FILE_ATTRIBUTE_NORMAL, kShareAll, kFileOpen,
                                      options | kSynchronousIo, nullptr, 0);
    if (result < 0) {
        return tl::unexpected(SysError::from_number(static_cast<int>(nt.to_win32(result))));
    }
    return win::Handle(handle);
}

} // namespace win_fs

bool same_file_name(std::string_view a, std::string_view b)
{
    if (a == b) {
        return true;
    }
    const std::wstring x = win::widen(a);
    const std::wstring y = win::widen(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                  static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

std::string file_name_key(std::string_view name)
{
    std::wstring wide = win::widen(name);
    if (wide.empty()) {
        return {};
    }
    // The invariant upper-case mapping is the table CompareStringOrdinal ignores case
    // with, one character for one, so equal keys mean equal names.
    std::wstring upper(wide.size(), L'\0');
    const int length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                                       static_cast<int>(wide.size()), upper.data(),
                                       static_cast<int>(upper.size()), nullptr, nullptr, 0);
    if (length <= 0) {
        return std::string(name);
    }
    upper.resize(static_cast<std::size_t>(length));
    return win::narrow(upper);
}

} // namespace orvane::platform
