#pragma once

#include "platform/sys_error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

/// The few operating-system services the publisher needs beyond the launcher's file
/// seam. The publisher runs on the operators' Linux machines; this is its POSIX side.
namespace orvane::publish::os {

namespace fs = std::filesystem;

/// Creates `path` holding `content`, readable and writable by its owner only, and never
/// replaces anything already at `path` (EEXIST then). The content goes to a private
/// temporary file in the same folder, created 0600, and is linked into place once
/// complete, so there is no moment at which `path` is partly written or open to others.
[[nodiscard]] SysResult<void> create_private_file(const fs::path& path, std::string_view content);

/// The permission bits of `path` (0644 and the like).
[[nodiscard]] SysResult<unsigned> permission_bits(const fs::path& path);

/// Orders two file names (UTF-16 units) the way Windows' file systems compare them:
/// unit by unit, each unit upper-cased by one table and nothing else (no
/// normalisation, no expansion such as `ß` to `SS`; a surrogate, and so every character
/// beyond the first plane, has no other case). Negative, zero or positive as `a` sorts
/// before, equal to or after `b`. On Windows this is `CompareStringOrdinal` with
/// ignore-case, the call Windows names for comparing file names; elsewhere the C
/// library's simple upper-case mapping of the same units, the closest table there.
[[nodiscard]] int compare_names_ignoring_case(std::u16string_view a, std::u16string_view b);

/// Forces everything written to the file system holding `path` to the storage device.
[[nodiscard]] SysResult<void> sync_file_system(const fs::path& path);

/// This process's id, to name it to another one that finds the mirror folder in use.
[[nodiscard]] std::uint64_t process_id();

/// An exclusive advisory lock on a file, held until destruction.
class FileLock {
public:
    /// Takes the lock on `path` (created when missing) without waiting; EWOULDBLOCK
    /// when another process holds it.
    [[nodiscard]] static SysResult<FileLock> take(const fs::path& path);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : m_fd(fd) {}
    int m_fd;
};

/// A file opened for reading at arbitrary offsets from several threads at once.
class ReadAtFile {
public:
    [[nodiscard]] static SysResult<ReadAtFile> open(const fs::path& path);
    ReadAtFile(ReadAtFile&& other) noexcept;
    ReadAtFile& operator=(ReadAtFile&&) = delete;
    ReadAtFile(const ReadAtFile&) = delete;
    ReadAtFile& operator=(const ReadAtFile&) = delete;
    ~ReadAtFile();

    /// The size of the open file, fixed even if the name is later replaced.
    [[nodiscard]] std::uint64_t size() const noexcept { return m_size; }
    /// Whether it is a regular file (not a folder or device).
    [[nodiscard]] bool regular() const noexcept { return m_regular; }
    /// Reads up to `buffer.size()` bytes at `offset`; 0 at the end.
    [[nodiscard]] SysResult<std::size_t> read_at(std::uint64_t offset,
                                                 std::span<std::byte> buffer) const;

private:
    ReadAtFile(int fd, std::uint64_t size, bool regular)
        : m_fd(fd), m_size(size), m_regular(regular)
    {
    }
    int m_fd;
    std::uint64_t m_size;
    bool m_regular;
};

/// The socket options of a listening socket: an address may be bound again while old
/// connections linger (SO_REUSEADDR), but a port another server listens on stays its
/// own (no SO_REUSEPORT, which would let two servers share it and split the requests).
void set_listen_options(std::intptr_t socket);

/// Forgets the thread's last socket error, before a bind that `address_was_in_use` asks
/// about.
void clear_socket_error();

/// Whether the last failed bind found its address in use.
[[nodiscard]] bool address_was_in_use();

/// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts
/// afterwards; call before starting any thread. `wait_for_stop_signal` then receives
/// them.
void block_stop_signals();
/// Waits up to `timeout` for SIGINT or SIGTERM (after `block_stop_signals`); true when
/// one arrived.
[[nodiscard]] bool wait_for_stop_signal(std::chrono::milliseconds timeout);
/// Tells whoever asked for the stop that it is done. On Windows a console that is being
/// closed (or a log-off or shut-down) ends the process as soon as its handler returns,
/// so the handler waits for this, a few seconds at most.
void stopped_cleanly();

} // namespace orvane::publish::os
