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
/// Reads a whole file; fails the test on error.
[[nodiscard]] std::string read(const std::filesystem::path& path);

} // namespace orvane::test
