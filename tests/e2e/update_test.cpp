// Update runs end to end: the real launcher window on a virtual display, releases made
// by orvane-publish and served by it on the launcher's mirror ports, a player clicking.
#include "e2e/virtual_display.hpp"
#include "support/process.hpp"
#include "support/sample_data.hpp"
#include "support/temp_dir.hpp"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Child;

constexpr const char* kLauncher = ORVANE_TEST_LAUNCHER;
// The same launcher built with a higher version, for the self-update.
constexpr const char* kNextLauncher = ORVANE_TEST_NEXT_LAUNCHER;
constexpr const char* kNextVersion = ORVANE_TEST_NEXT_VERSION;
constexpr const char* kPublish = ORVANE_PUBLISH_TOOL;
constexpr const char* kKey = ORVANE_TEST_KEY;
// The mirror ports this test build of the launcher was given.
const char* const kMirrorPorts[] = {"27101", "27102"};

// Where the page's controls are inside the 960 x 600 window.
struct Point {
    int x;
    int y;
};
constexpr Point kPlay{832, 546};
constexpr Point kVerify{820, 392};

constexpr const char* kGameExe = "bin/game.sh";

/// A small game: text that compresses, bytes that do not, a nested folder, an empty
/// file, and a program that notes how it was started.
std::map<std::string, std::string> sample_game()
{
    std::map<std::string, std::string> files;
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += "the dragon of vorsgard sleeps under the ash\n";
    }
    std::string noise;
    std::uint32_t x = 12345;
    for (int i = 0; i < 300000; ++i) {
        x = x * 1664525U + 1013904223U;
        noise += static_cast<char>(x >> 24);
    }
    files["data/lore.txt"] = text;
    files["data/world.pak"] = noise;
    files["data/maps/north/keep.map"] = noise.substr(1000, 5000) + text.substr(0, 777);
    files["data/empty.cfg"] = "";
    files["readme.txt"] = "Taldrenor\n";
    files[kGameExe] = "#!/bin/sh\nprintf 'args=%s\\ncwd=%s\\n' \"$*\" \"$(pwd)\" > \"$ORVANE_E2E_RECORD\"\n";
    return files;
}

/// Every regular file under `root` with its content, `.ovlauncher` left out.
std::map<std::string, std::string> files_in(const fs::path& root)
{
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) {
        return out;
    }
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && it->path().filename() == ".ovlauncher") {
            it.disable_recursion_pending();
        } else if (it->is_regular_file()) {
            out[fs::relative(it->path(), root).generic_string()] = test::read(it->path());
        }
    }
    return out;
}

/// The two mirrors of the launcher, both serving one mirror folder.
class Mirrors {
public:
    explicit Mirrors(const fs::path& folder)
    {
        for (const char* port : kMirrorPorts) {
            Child server = Child::spawn({kPublish, "serve", folder.string(), "--port", port});
            EXPECT_TRUE(server.wait_line("http://", 10s)) << server.output();
            m_servers.push_back(std::move(server));
        }
    }

private:
    std::vector<Child> m_servers;
};

class UpdateE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::mkdir((m_home / "runtime").c_str(), 0700);
        for (const auto& [path, bytes] : sample_game()) {
            test::write(m_source / path, bytes);
        }
        ::chmod((m_source / kGameExe).c_str(), 0755);
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::printf("launcher.log:\n%s\n", log().c_str());
        }
    }

    /// Publishes the source folder; `extra` adds arguments such as a launcher build.
    void publish(const std::string& version, const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> argv = {kPublish, "release", "--key", kKey, "--from", m_source.path().string(),
                                         "--to", m_mirror.path().string(), "--client-version", version,
                                         "--game-exe", kGameExe};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto result = test::run(argv, {}, 60s);
        ASSERT_EQ(result.code, 0) << result.out;
    }

    /// Starts the launcher (`exe`, the test build unless told) on the test's game
    /// folder, as a player would, and waits for its window.
    /// `limit` is the download limit the player chose, in bytes per second.
    Child start(const std::string& exe = kLauncher, std::uint64_t limit = 0)
    {
        test::write(settings_file(), "{\n  \"game_dir\": \"" + m_game.path().string() +
                                         "\",\n  \"lang\": \"en\",\n  \"max_serial\": 0,\n  \"download_limit\": " +
                                         std::to_string(limit) + "\n}");
        test::EnvChanges env = test::launcher_env(m_display, m_home.path());
        env["ORVANE_E2E_RECORD"] = record().string();
        Child launcher = Child::spawn({exe}, env);
        EXPECT_TRUE(find_window()) << "no window: " << launcher.output();
        return launcher;
    }

    /// A player's first start: the launcher (`exe`) installs the published release, then
    /// the player closes it.
    void install_and_close(const std::string& exe = kLauncher)
    {
        Child first = start(exe);
        ASSERT_TRUE(wait_installed(first, 1)) << first.output();
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait_exit(10s), 0) << first.output();
    }

    /// Waits for the launcher's window to be shown; whether it was.
    bool find_window()
    {
        m_window.clear();
        for (int i = 0; i < 300 && m_window.empty(); ++i) {
            const std::string out =
                x({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Taldrenor$"}).out;
            m_window = out.substr(0, out.find('\n'));
            if (m_window.empty()) {
                std::this_thread::sleep_for(100ms);
            }
        }
        return !m_window.empty();
    }

    test::RunResult x(const std::vector<std::string>& argv) const
    {
        return test::run(argv, {{"DISPLAY", m_display.name()}});
    }

    void click(Point at) const
    {
        x({"/usr/bin/xdotool", "mousemove", "--window", m_window, std::to_string(at.x), std::to_string(at.y),
           "click", "1"});
    }

    /// Kept for review in build/<preset>/screenshots; the page draws the run's last
    /// record a moment after the files tell that the run has ended.
    void screenshot(const std::string& name) const
    {
        std::this_thread::sleep_for(1s);
        fs::create_directories(ORVANE_TEST_SHOTS);
        x({"/usr/bin/import", "-window", "root", (fs::path(ORVANE_TEST_SHOTS) / (name + ".png")).string()});
    }

    [[nodiscard]] fs::path record() const { return m_home / "game-started.txt"; }
    [[nodiscard]] fs::path state_file() const { return m_game / ".ovlauncher/state.json"; }
    [[nodiscard]] fs::path settings_file() const { return m_home / "config/orvane.launcher/settings.json"; }
    [[nodiscard]] std::string log() const
    {
        const fs::path file = m_game / ".ovlauncher/launcher.log";
        return fs::exists(file) ? test::read(file) : std::string();
    }

    /// Waits until `done` holds or the launcher ends; whether it held.
    template <typename Done>
    bool wait_for(Child& launcher, Done done, std::chrono::seconds limit = 25s)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) {
                return true;
            }
            if (launcher.wait_exit(0ms)) {
                return done();
            }
            std::this_thread::sleep_for(100ms);
        }
        return done();
    }

    bool wait_installed(Child& launcher, int serial)
    {
        const std::string mark = "{\"serial\":" + std::to_string(serial) + ",";
        return wait_for(launcher, [&] {
            return fs::exists(state_file()) && test::read(state_file()).rfind(mark, 0) == 0;
        });
    }

    bool wait_failed_run(Child& launcher, const std::string& code)
    {
        return wait_for(launcher, [&] { return log().find("sync failed (" + code + ")") != std::string::npos; });
    }

    /// Clicks Play until the launcher ends (the last progress record reaches the page
    /// a moment after the run's work is done); the launcher's exit code.
    std::optional<int> play(Child& launcher)
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            click(kPlay);
            if (auto code = launcher.wait_exit(1s)) {
                return code;
            }
        }
        return std::nullopt;
    }

    void expect_game_started() const
    {
        std::string text;
        for (int i = 0; i < 50 && text.empty(); ++i) {
            text = fs::exists(record()) ? test::read(record()) : "";
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(text, "args=--from-launcher\ncwd=" + m_game.path().string() + "\n");
    }

    /// The object file that holds `path`'s content in the mirror.
    [[nodiscard]] fs::path object_of(const std::string& path) const
    {
        const std::string hash = test::run({"/usr/bin/sha256sum", (m_source / path).string()}).out.substr(0, 64);
        for (const char* suffix : {"", ".gz"}) {
            const fs::path object = m_mirror / "objects" / hash.substr(0, 2) / (hash + suffix);
            if (fs::exists(object)) {
                return object;
            }
        }
        ADD_FAILURE() << "no object for " << path;
        return {};
    }

    test::VirtualDisplay m_display;
    test::TempDir m_home;
    test::TempDir m_source;
    test::TempDir m_mirror;
    test::TempDir m_game;
    std::string m_window;
};

TEST_F(UpdateE2E, FirstStartInstallsTheReleaseAndPlayStartsTheGame)
{
    publish("1.0.0");
    Mirrors mirrors(m_mirror.path());
    Child launcher = start();
    ASSERT_TRUE(wait_installed(launcher, 1)) << launcher.output();
    EXPECT_EQ(files_in(m_game.path()), files_in(m_source.path()));
    screenshot("update-ready");

    EXPECT_EQ(play(launcher), 0) << launcher.output();
    expect_game_started();
    EXPECT_EQ(log(), "") << "a run that ended ready logs nothing";
}

TEST_F(UpdateE2E, ALimitedInstallTakesTheTimeTheLimitImplies)
{
    // About 20 MiB more in ten files that do not compress, at the player's limit of
    // 8 MiB/s: 2.5 s, and no less than 2.25 s with the limiter's quarter second of burst.
    // The same install without a limit, timed first, gives what the launcher's start,
    // the scan and the placement cost on this machine; a limiter that does nothing takes
    // about that long, one that halves the rate 5 s more.
    for (int i = 0; i < 10; ++i) {
        std::string data(2 << 20, '\0');
        std::uint32_t state = 88172645U + static_cast<std::uint32_t>(i);
        for (char& c : data) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            c = static_cast<char>(state);
        }
        test::write(m_source / ("data/big/" + std::to_string(i) + ".pak"), data);
    }
    publish("1.0.0");
    Mirrors mirrors(m_mirror.path());
    const auto timed_install = [&](std::uint64_t limit) {
        for (const auto& entry : fs::directory_iterator(m_game.path())) {
            fs::remove_all(entry.path());
        }
        const auto begin = std::chrono::steady_clock::now();
        Child launcher = start(kLauncher, limit);
        EXPECT_TRUE(wait_installed(launcher, 1)) << launcher.output();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        launcher.signal(SIGTERM);
        EXPECT_EQ(launcher.wait_exit(10s), 0) << launcher.output();
        return seconds;
    };
    constexpr double kImplied = 20.0 / 8.0;
    const double overhead = timed_install(0);
    const double limited = timed_install(8 << 20);
    EXPECT_EQ(files_in(m_game.path()), files_in(m_source.path()));
    EXPECT_GE(limited, 0.85 * kImplied) << "the limit was not kept";
    EXPECT_LE(limited, 1.4 * kImplied + overhead)
        << "the limit slowed the install far more than it implies (" << overhead << " s without it)";
}

TEST_F(UpdateE2E, WithEveryMirrorDownAnInstalledGameIsOfflineButPlayable)
{
    publish("1.0.0");
    {
        Mirrors mirrors(m_mirror.path());
        ASSERT_NO_FATAL_FAILURE(install_and_close());
    }

    Child launcher = start();
    ASSERT_TRUE(wait_failed_run(launcher, "offline")) << launcher.output();
    screenshot("update-offline");
    EXPECT_EQ(play(launcher), 0) << launcher.output();
    expect_game_started();
    EXPECT_EQ(files_in(m_game.path()), files_in(m_source.path()));
}

TEST_F(UpdateE2E, AnObjectCorruptOnEveryMirrorIsAnErrorUntilTheMirrorIsFixed)
{
    publish("1.0.0");
    const fs::path object = object_of("data/world.pak");
    const std::string good = test::read(object);
    std::string bad = good;
    bad[bad.size() / 2] ^= 0x40;
    test::write(object, bad);
    Mirrors mirrors(m_mirror.path());
    const auto failed_runs = [&] {
        std::size_t count = 0;
        const std::string text = log();
        for (auto at = text.find("sync failed ("); at != std::string::npos; at = text.find("sync failed (", at + 1)) {
            ++count;
        }
        return count;
    };

    Child launcher = start();
    ASSERT_TRUE(wait_for(launcher, [&] { return failed_runs() == 1; })) << launcher.output();
    EXPECT_EQ(log().find("sync failed (offline)"), std::string::npos) << log();
    screenshot("update-error");
    // Nothing unverified is put in place, and there is nothing to play.
    EXPECT_FALSE(fs::exists(m_game / "data/world.pak"));
    EXPECT_FALSE(fs::exists(state_file()) && test::read(state_file()).rfind("{\"serial\":1,", 0) == 0);

    // The Play button now says Retry: a run again, which fails again while the mirror
    // is broken, and the launcher stays.
    int polls = 0;
    const auto retry_until = [&](const auto& done) {
        return wait_for(launcher, [&] {
            // Again now and then, in case a click came before the page had the last record.
            if (polls++ % 30 == 0) {
                click(kPlay);
            }
            return done();
        });
    };
    ASSERT_TRUE(retry_until([&] { return failed_runs() == 2; })) << launcher.output();
    EXPECT_FALSE(launcher.wait_exit(0ms).has_value()) << "Retry ended the launcher";
    EXPECT_FALSE(fs::exists(record()));

    // Fixed on the mirror, Retry installs the release, and Play starts it.
    test::write(object, good);
    polls = 0;
    ASSERT_TRUE(retry_until([&] { return fs::exists(state_file()) &&
                                         test::read(state_file()).rfind("{\"serial\":1,", 0) == 0; }))
        << launcher.output();
    EXPECT_EQ(files_in(m_game.path()), files_in(m_source.path()));
    EXPECT_EQ(play(launcher), 0) << launcher.output();
    expect_game_started();
}

TEST_F(UpdateE2E, VerifyFilesRepairsAFileChangedBehindTheLaunchersBack)
{
    publish("1.0.0");
    Mirrors mirrors(m_mirror.path());
    ASSERT_NO_FATAL_FAILURE(install_and_close());
    // Same size, same modification time: only hashing can tell.
    const fs::path changed = m_game / "data/lore.txt";
    const auto mtime = fs::last_write_time(changed);
    std::string text = test::read(changed);
    text.replace(0, 10, "xxxxxxxxxx");
    test::write(changed, text);
    fs::last_write_time(changed, mtime);

    Child launcher = start();
    // The start's own run trusts the cached size and time and finds nothing to do, so
    // it leaves state.json alone. Its last step raises the settings' release mark,
    // which start() has just put back to 0: that tells that the run has ended.
    ASSERT_TRUE(wait_for(launcher, [&] { return test::read(settings_file()).find("\"max_serial\": 1") != std::string::npos; }))
        << launcher.output();
    EXPECT_EQ(test::read(changed), text);

    const std::string original = sample_game().at("data/lore.txt");
    int polls = 0;
    ASSERT_TRUE(wait_for(launcher, [&] {
        // Again now and then, in case the first click came before the page was ready.
        if (polls++ % 30 == 0) {
            click(kVerify);
        }
        return test::read(changed) == original;
    })) << launcher.output();
    EXPECT_EQ(files_in(m_game.path()), files_in(m_source.path()));
    EXPECT_EQ(play(launcher), 0) << launcher.output();
    expect_game_started();
}

/// The player's launcher is a copy of the test build in a folder of its own; a release
/// offering a newer build makes it replace that file, start again as the new build (the
/// same process, by exec) and only then bring the game up to date.
TEST_F(UpdateE2E, ANewerLauncherReplacesItselfRestartsThenUpdatesTheGame)
{
    const fs::path installed = m_home / "launcher/orvane-launcher";
    fs::create_directories(installed.parent_path());
    fs::copy_file(kLauncher, installed);
    publish("1.0.0");
    Mirrors mirrors(m_mirror.path());
    ASSERT_NO_FATAL_FAILURE(install_and_close(installed.string()));

    test::write(m_source / "data/lore.txt", "the ash has cooled\n");
    test::write(m_source / "data/maps/south/port.map", "a new harbour");
    fs::remove(m_source / "readme.txt");
    publish("1.1.0", {"--launcher", kNextLauncher, "--launcher-version", kNextVersion});

    Child launcher = start(installed.string());
    ASSERT_TRUE(wait_installed(launcher, 2)) << launcher.output();
    EXPECT_EQ(test::read(installed), test::read(kNextLauncher)) << "the new build took the old one's place";
    EXPECT_TRUE(::access(installed.c_str(), X_OK) == 0);
    // A file the release no longer lists is the player's business: it stays.
    auto expected = files_in(m_source.path());
    expected["readme.txt"] = "Taldrenor\n";
    EXPECT_EQ(files_in(m_game.path()), expected);
    EXPECT_FALSE(fs::exists(installed.parent_path() / ".ovlauncher-self"));

    // The new build shows a window of its own and plays as the old one did.
    ASSERT_TRUE(find_window()) << launcher.output();
    screenshot("update-self-updated");
    EXPECT_EQ(play(launcher), 0) << launcher.output();
    expect_game_started();
    // The start after the restart cleared the old build away.
    EXPECT_FALSE(fs::exists(installed.string() + ".exe.old"));
    EXPECT_EQ(log(), "");
}

/// A release that changes a little of a large file reaches an installed game as a patch
/// against the file it has: the new object is taken off the mirror, so only the patch
/// can have produced the file, and nothing is logged.
TEST_F(UpdateE2E, AnUpdateArrivesAsAPatchAgainstTheInstalledFile)
{
    std::string archive = test::random_bytes(400000, 31);
    test::write(m_source / "data/world.pak", archive);
    publish("1.0.0");
    Mirrors mirrors(m_mirror.path());
    ASSERT_NO_FATAL_FAILURE(install_and_close());

    archive.replace(100000, 2000, test::random_bytes(2000, 32));
    archive.insert(300000, test::random_bytes(4096, 33));
    test::write(m_source / "data/world.pak", archive);
    publish("1.1.0");
    ASSERT_TRUE(fs::exists(m_mirror / "deltas/2.json"));
    fs::remove(object_of("data/world.pak"));

    Child launcher = start();
    ASSERT_TRUE(wait_installed(launcher, 2)) << launcher.output();
    EXPECT_EQ(test::read(m_game / "data/world.pak"), archive);
    EXPECT_EQ(files_in(m_game.path()), files_in(m_source.path()));
    EXPECT_EQ(play(launcher), 0) << launcher.output();
    expect_game_started();
    EXPECT_EQ(log(), "");
}

} // namespace
} // namespace orvane
