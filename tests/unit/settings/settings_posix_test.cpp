// Settings against POSIX failures (/dev/full, a folder without write permission seen from
// an unprivileged child) and the executable's folder as /proc reports it.
#include "settings/settings.hpp"

#include "settings/display.hpp"

#include "support/child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace orvane {
namespace {

using test::TempDir;

Settings make(std::optional<std::string> dir, std::string lang, std::uint64_t serial)
{
    Settings s;
    if (dir) {
        s.game_dir = std::filesystem::path(*dir);
    }
    s.lang = std::move(lang);
    s.max_serial = serial;
    return s;
}

const Settings kDefaults{};

TEST(Settings, FailedWriteKeepsTheOldFileAndReportsItsCode)
{
    TempDir dir;
    test::write(dir / "settings.json", R"({"lang":"en"})");
    // The fixed temp name leads to a device that is always full.
    if (!test::make_full_device(dir / "settings.json.tmp")) {
        GTEST_SKIP() << "device nodes cannot be made here";
    }
    auto result = store_settings(make(std::nullopt, "es", 3), dir.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "disk_full");
    EXPECT_EQ(test::read(dir / "settings.json"), R"({"lang":"en"})");
}

TEST(Settings, WriteIntoAFolderWithoutPermissionIsDenied)
{
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::filesystem::create_directory(dir / "locked");
    test::write(dir / "locked" / "settings.json", R"({"lang":"en"})");
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0555), 0);
    const int code = test::run_unprivileged([&] {
        auto result = store_settings(make(std::nullopt, "es", 0), dir / "locked");
        return !result && result.error().code() == "denied" ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::read(dir / "locked" / "settings.json"), R"({"lang":"en"})");
}

TEST(Settings, EffectiveGameDirFallsBackToTheExecutableFolder)
{
    const auto exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(default_game_dir(), exe_dir);
    EXPECT_EQ(effective_game_dir(kDefaults), exe_dir);
    EXPECT_EQ(effective_game_dir(make("/games/t", "es", 0)), std::filesystem::path("/games/t"));
}

/// Linux names are bytes; one that is not UTF-8 reaches the page with its bad bytes
/// replaced rather than as invalid JSON text.
TEST(SettingsView, AFolderNameThatIsNotUtf8ReachesThePageReplaced)
{
    Settings odd;
    odd.game_dir = std::filesystem::path("/tmp/g\xff\xfe-x");
    EXPECT_EQ(settings_view(odd).game_dir, "/tmp/g\uFFFD\uFFFD-x");
}

} // namespace
} // namespace orvane
