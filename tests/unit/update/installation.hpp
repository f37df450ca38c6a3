#pragma once
// A game folder for the scan's tests, shared by the portable ones and those that need
// POSIX permissions.

#include "base/crypto.hpp"
#include "platform/fs.hpp"
#include "support/file_stamp.hpp"
#include "support/temp_dir.hpp"
#include "update/scan.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace orvane::test {

/// A game folder with files whose manifest entries and cache match them exactly.
class Installation {
public:
    Installation()
    {
        std::filesystem::permissions(m_dir.path(), std::filesystem::perms(0755));
        add("game.exe", "the game");
        add("data/a.bin", std::string(3000, 'a'));
        add("data/sub/b.bin", "bee");
        add("empty.txt", "");
    }

    void add(const std::string& path, const std::string& content)
    {
        test::write(m_dir / path, content);
        files.push_back(FileEntry{path, crypto::sha256_hex(content), content.size(), std::nullopt});
        cache.files[path] = known(path);
    }

    /// What the disk says now, with the given hash.
    Known known(const std::string& path, std::string sha = {}) const
    {
        const auto info = platform::file_info(m_dir / path);
        EXPECT_TRUE(info);
        if (sha.empty()) {
            sha = crypto::sha256_hex(test::read(m_dir / path));
        }
        return Known{info->size, info->mtime_ns, sha};
    }

    /// Rewrites a file and puts its modification time back.
    void rewrite_keeping_time(const std::string& path, const std::string& content)
    {
        // The file's own clock, to the last tick the system keeps (std::filesystem's
        // last_write_time rounds to seconds on some systems).
        const std::int64_t before = test::stamp_of(m_dir / path).mtime_ns;
        test::write(m_dir / path, content);
        test::set_mtime_ns(m_dir / path, static_cast<std::uint64_t>(before));
    }

    Result<ScanResult> scan(bool verify, unsigned processors = 2)
    {
        ProgressState progress;
        return scan_files(files, cache, m_dir.path(), verify, progress, processors);
    }

    std::filesystem::path operator/(const std::string& p) const { return m_dir / p; }
    const std::filesystem::path& path() const { return m_dir.path(); }

    std::vector<FileEntry> files;
    LocalState cache;

private:
    test::TempDir m_dir;
};

} // namespace orvane::test
