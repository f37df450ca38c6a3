#pragma once

#include <cstdint>
#include <filesystem>

namespace orvane::test {

/// What changes when a file is replaced rather than left alone: the file's identity on its
/// volume (the inode; the file index on Windows) and its last-write time.
struct FileStamp {
    std::uint64_t identity = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

/// The stamp of `path`, its time in nanoseconds since 1970-01-01 UTC; a failure is a test
/// failure (and a zero stamp).
[[nodiscard]] FileStamp stamp_of(const std::filesystem::path& path);

/// Sets the last-write time of `path` to `ns` nanoseconds after 1970-01-01 UTC (Windows
/// keeps multiples of 100 ns); a failure is a test failure.
void set_mtime_ns(const std::filesystem::path& path, std::uint64_t ns);

/// Whether `path` may be started as a program: its owner's execute bit on POSIX; on
/// Windows, where the name decides, whether it exists.
[[nodiscard]] bool can_execute(const std::filesystem::path& path);

/// Whether files carry execute rights at all (POSIX), so that a test can also check that
/// a file is not runnable.
[[nodiscard]] bool files_carry_execute_rights();

} // namespace orvane::test
