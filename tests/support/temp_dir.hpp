#pragma once

#include <filesystem>
#include <string_view>

namespace orvane::test {

/// A fresh folder under the system's temp folder, deleted with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

/// Writes `bytes` to `path`, creating parent folders; fails the test on error.
void write(const std::filesystem::path& path, std::string_view bytes);
/// Makes `path` a device node like /dev/full, on which every write fails with ENOSPC.
/// Unlike a link to /dev/full it is opened even where links are refused. False when
/// the system does not allow it (no privilege, a file system mounted nodev).
[[nodiscard]] bool make_full_device(const std::filesystem::path& path);
/// The system's error number for a full disk (ENOSPC; ERROR_DISK_FULL on Windows).
[[nodiscard]] int disk_full_number();
/// Reads a whole file; fails the test on error.
[[nodiscard]] std::string read(const std::filesystem::path& path);

} // namespace orvane::test
