/*
 * Runs a function in a forked process and carries its result back as the exit status, so only the
 * low 8 bits survive: 256 comes back as 0.
 */
#include "support/child.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace orvane::test {

int run_in_child(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    if (pid == 0) {
        ::_exit(body() & 0xFF);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

int run_unprivileged(const std::function<int()>& body)
{
    return run_in_child([&] {
        constexpr uid_t kNobody = 65534;
        // The group goes first: after setuid the process may no longer change it.
        if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            return 255;
        }
        return body();
    });
}

} // namespace orvane::test
