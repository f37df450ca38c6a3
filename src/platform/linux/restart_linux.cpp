/*
 * Replaces the running program with another in the same process; the function returns only when
 * execv fails, and then with its errno.
 */
#include "platform/restart.hpp"

#include <cerrno>
#include <unistd.h>

namespace orvane::platform {

SysError restart_process(const std::filesystem::path& exe, const std::vector<std::string>& args)
{
    std::vector<std::string> argv_storage;
    argv_storage.reserve(args.size() + 1);
    argv_storage.push_back(exe.string());
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into argv_storage, which must not change from here on.
    for (auto& arg : argv_storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    return SysError::from_number(errno);
}

} // namespace orvane::platform
