#include "platform/restart.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::platform {

SysError restart_process(const std::filesystem::path& exe, const std::vector<std::string>& args)
{
    std::vector<std::string> argv_storage;
    argv_storage.reserve(args.size() + 1);
    argv_storage.push_back(exe.string());
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    return SysError::from_number(errno);
}

SysResult<void> make_executable(const std::filesystem::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return tl::unexpected(SysError::from_number(errno));
    }
    // Execute rights follow read rights: whoever may read the file may run it.
    const mode_t read_bits = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    const mode_t exec_bits = (read_bits & S_IRUSR ? S_IXUSR : 0) | (read_bits & S_IRGRP ? S_IXGRP : 0) |
                             (read_bits & S_IROTH ? S_IXOTH : 0);
    if (::chmod(path.c_str(), (st.st_mode & 07777) | exec_bits) != 0) {
        return tl::unexpected(SysError::from_number(errno));
    }
    return {};
}

} // namespace orvane::platform
