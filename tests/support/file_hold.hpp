#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace orvane::test {

/// Another program holding a file open the way a virus scanner, the search indexer or
/// the running game does: reading, sharing reading only. On Windows nobody may write,
/// rename over, rename or delete the file meanwhile; on Linux an open file blocks none
/// of that. A failure to open is a test failure.
class FileHold {
public:
    /// Holds `path` until destruction.
    explicit FileHold(const std::filesystem::path& path);
    /// Holds `path` and lets go after `duration`, from a thread of its own.
    FileHold(const std::filesystem::path& path, std::chrono::milliseconds duration);
    ~FileHold();
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;

private:
    void let_go() noexcept;

    std::intptr_t m_handle = -1;
    std::thread m_release;
};

/// Whether a file held by another program refuses to be replaced, renamed or deleted on
/// this system (Windows), so that one test can state the rule of each system.
[[nodiscard]] bool holding_blocks_changes();

/// Whether names that differ only in letter case name one file on this system's usual
/// file system (NTFS), so that one test can state the rule of each system.
[[nodiscard]] bool names_ignore_case();

/// Marks `path` read-only (the read-only attribute on Windows; no write bits on POSIX);
/// a failure is a test failure.
void make_read_only(const std::filesystem::path& path);

} // namespace orvane::test
