// Placement under POSIX limits: a file size limit standing in for a full disk, and a game
// folder without write permission seen from an unprivileged child.
#include "update/placement.hpp"

#include "base/crypto.hpp"
#include "base/gzip.hpp"
#include "platform/fs.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace orvane {
namespace {

using test::TempDir;

std::string gzip(std::string_view data)
{
    return gzip::compress(data);
}

FileEntry entry_for(std::string path, std::string_view content,
                    std::optional<std::uint64_t> gz = std::nullopt)
{
    return FileEntry{std::move(path), crypto::sha256_hex(content), content.size(), gz};
}

/// A small object that inflates to far more than the manifest's size. The child may
/// not write a file larger than the size at all, so a `corrupt` answer (not an I/O
/// error) shows that nothing beyond the size was ever written.
TEST(FinishObject, CompressionBombIsCutAtTheManifestSize)
{
    TempDir dir;
    const std::string bomb = gzip(std::string(64 * 1024 * 1024, '\0'));
    FileEntry entry = entry_for("bomb.bin", std::string(2 * 1024 * 1024, '\0'), bomb.size());
    test::write(dir / part_file_name(entry), bomb);
    const int code = test::run_in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{entry.size, entry.size};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 3;
        }
        auto result = finish_object(dir / part_file_name(entry), entry);
        return !result && result.error().code() == "corrupt" ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

TEST(InstallFile, PermissionRefusalIsDeniedAtOnce)
{
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const FileEntry entry = entry_for("bin/game.exe", "new");
    std::filesystem::create_directories(dir / "staging");
    std::filesystem::create_directories(dir / "game" / "bin");
    test::write(dir / "staging" / "src", "new");
    test::write(dir / "game" / "bin" / "game.exe", "old");
    ::chmod((dir / "staging").c_str(), 0777);
    ::chmod((dir / "staging" / "src").c_str(), 0666);
    ::chmod((dir / "game" / "bin").c_str(), 0555);
    const int code = test::run_unprivileged([&] {
        // The default policy would wait 24 x 200 ms for a file held open; a folder we may
        // not write is no such case and must not be blamed on a running game.
        const auto start = std::chrono::steady_clock::now();
        auto result = install_file(dir / "staging" / "src", dir / "game" / "bin" / "game.exe", entry);
        if (result || result.error().code() != "denied") {
            return 1;
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(4)) {
            return 3;
        }
        // The player learns which folder to fix.
        if (result.error().detail().rfind(platform::utf8_of(dir / "game" / "bin") + ": ", 0) != 0) {
            return 4;
        }
        return std::filesystem::exists(dir / "staging" / "src") ? 2 : 0;
    });
    EXPECT_EQ(code, 0) << "1: not denied, 2: source kept, 3: retried, 4: folder not named";
    EXPECT_EQ(test::read(dir / "game" / "bin" / "game.exe"), "old");
}

} // namespace
} // namespace orvane
