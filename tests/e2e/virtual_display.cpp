/*
 * Starts an X server for a test and builds the environment that points a launcher at it. The
 * constructor learns the display number through a pipe: Xvfb picks the number and writes it to the
 * descriptor named by -displayfd, and the digits read back become the name, such as ":99".
 * launcher_env() then passes that name on as DISPLAY.
 */
#include "e2e/virtual_display.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace orvane::test {

VirtualDisplay::VirtualDisplay()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    m_server.emplace(Child::spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                   "1280x800x24", "-nolisten", "tcp", "-noreset"},
                                  {}, fds[1]));
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // The ten seconds apply to the wait for one byte, not to the whole number. With the parent's
    // write end closed, a server that dies gives end of file here instead of a full timeout.
    while (::poll(&p, 1, 10000) > 0) {
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') {
            break;
        }
        number += c;
    }
    ::close(fds[0]);
    EXPECT_FALSE(number.empty()) << "Xvfb did not start: " << m_server->output();
    m_name = ":" + number;
}

EnvChanges launcher_env(const VirtualDisplay& display, const std::filesystem::path& home)
{
    return {
        {"DISPLAY", display.name()},
        {"GDK_BACKEND", "x11"},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"HOME", home.string()},
        {"XDG_RUNTIME_DIR", (home / "runtime").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        // Measured: much faster painting under Xvfb; the product does not need it.
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        // No session bus and no accessibility bus: nothing outlives the test.
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
        {"NO_AT_BRIDGE", "1"},
    };
}

} // namespace orvane::test
