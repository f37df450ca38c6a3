#include "platform/dirs.hpp"

#include "platform/windows/win32.hpp"

// The folder ids are defined here rather than taken from a library.
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <string>

namespace orvane::platform {
namespace {

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id)
{
    wchar_t* path = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(result) && path != nullptr && path[0] != L'\0') {
        out = std::filesystem::path(path);
    }
    ::CoTaskMemFree(path);
    return out;
}

/// An environment variable holding an absolute folder; a relative value is ignored, as
/// it would name a different folder from each working folder.
std::optional<std::filesystem::path> absolute_env(const wchar_t* name)
{
    std::wstring value(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            return std::nullopt;
        }
        if (length < value.size()) {
            value.resize(length);
            break;
        }
        value.resize(length);
    }
    std::filesystem::path path(value);
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

} // namespace

std::optional<std::filesystem::path> roaming_data_dir()
{
    if (auto folder = known_folder(FOLDERID_RoamingAppData)) {
        return folder;
    }
    return absolute_env(L"APPDATA");
}

std::optional<std::filesystem::path> local_data_dir()
{
    if (auto folder = known_folder(FOLDERID_LocalAppData)) {
        return folder;
    }
    return absolute_env(L"LOCALAPPDATA");
}

SysResult<std::filesystem::path> current_exe()
{
    // Paths may exceed MAX_PATH; grow until the whole name fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return win::fail();
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768) {
            return tl::unexpected(SysError::from_number(ERROR_INSUFFICIENT_BUFFER));
        }
        buffer.resize(buffer.size() * 2);
    }
}

unsigned logical_processor_count() noexcept
{
    // Counts the processors of every group, not only the 64 of the calling thread's.
    const DWORD count = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return static_cast<unsigned>(count);
}

} // namespace orvane::platform
