/*
 * Finds the per-user base folders, the path of the running program and the processor count. Both
 * folder lookups go through one chain: the XDG variable, then HOME, then the password database,
 * and an empty result means none gave an absolute path. Nothing here creates a folder or checks
 * that one exists.
 */
#include "platform/dirs.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvane::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name)
{
    const char* value = std::getenv(name);
    // The XDG rules say a relative value is invalid and must be ignored.
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_dir()
{
    if (auto home = absolute_env("HOME")) {
        return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, hence the fixed size. The strings in entry
    // point into this buffer, so the path must be built before it goes away.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry yields 0 with found left null, so both are checked.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

// With XDG_DATA_HOME unset and HOME=/home/u, the fallback .local/share gives /home/u/.local/share.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback)
{
    if (auto dir = absolute_env(variable)) {
        return dir;
    }
    if (auto home = home_dir()) {
        return *home / fallback;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> roaming_data_dir()
{
    return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_data_dir()
{
    return xdg_dir("XDG_DATA_HOME", ".local/share");
}

SysResult<std::filesystem::path> current_exe()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return tl::unexpected(SysError::from_number(ec.value()));
    }
    return path;
}

unsigned logical_processor_count() noexcept
{
    // The standard allows 0 here when the count is unknown, so callers must handle it.
    return std::thread::hardware_concurrency();
}

} // namespace orvane::platform
