#pragma once

#include "platform/sys_error.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

/// One launcher per user. The first process to claim the instance keeps it until it
/// ends; a later one hands its command line over to it and goes away.
///
/// Linux: a lock file and a listening socket in $XDG_RUNTIME_DIR (or a private folder
/// under /tmp), so it holds with or without a session bus. Only processes of the same
/// user are listened to.
///
/// Windows: a named mutex whose name carries the user's SID, and a named pipe of the
/// same name that only this user may open, on which the holder takes hand-overs.
class SingleInstance {
public:
    /// Claims the instance named `app_id` for this process, or finds the process that
    /// holds it.
    [[nodiscard]] static SysResult<SingleInstance> claim(std::string_view app_id);

    /// The same in folder `dir` (tests use their own).
    [[nodiscard]] static SysResult<SingleInstance> claim_in(const std::filesystem::path& dir,
                                                            std::string_view app_id);

    SingleInstance(SingleInstance&& other) noexcept;
    SingleInstance& operator=(SingleInstance&& other) noexcept;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    ~SingleInstance();

    /// Whether this process holds the instance.
    [[nodiscard]] bool primary() const noexcept { return m_listen_fd >= 0; }

    /// In a process that does not hold the instance: gives `args` to the one that does
    /// and waits at most `timeout` for it to take them. False when it did not.
    [[nodiscard]] bool hand_over(std::span<const std::string> args,
                                 std::chrono::milliseconds timeout) const;

#ifndef _WIN32
    /// In the holder: a descriptor that becomes readable when another process knocks.
    [[nodiscard]] int notice_fd() const noexcept { return m_listen_fd; }
#endif

    /// In the holder: waits at most `timeout` for another process to knock; true when
    /// one is waiting for `take_notice`.
    [[nodiscard]] bool wait_for_notice(std::chrono::milliseconds timeout) const;

    /// In the holder: takes one waiting hand-over and returns its command line; nothing
    /// when none was waiting or the caller was not of this user or sent no valid one.
    [[nodiscard]] std::optional<std::vector<std::string>> take_notice() const;

private:
    SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path)
        : m_lock_fd(lock_fd), m_listen_fd(listen_fd), m_socket_path(std::move(socket_path))
    {
    }

    /// Windows keeps its mutex and pipe handles here (see platform/windows/win32.hpp).
    int m_lock_fd = -1;
    int m_listen_fd = -1;
    /// Windows: the pipe's name.
    std::filesystem::path m_socket_path;
};

} // namespace orvane::platform
