/*
 * Runs the orvane-sync program as a child process against local HTTP mirrors and checks its exit
 * status, its two output streams, the files it installs and the requests the mirrors saw. The
 * fixture publishes a signed release with serial 3 under /v2, and most tests build their command
 * line with args() and run it through sync(). The game and data folders last for a whole test, so
 * a second run in the same test finds the files and the anti-rollback mark of the first.
 */
#include "support/fixture_server.hpp"
#include "support/host.hpp"
#include "support/process.hpp"
#include "support/release.hpp"
#include "support/temp_dir.hpp"

#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace orvane {
namespace {

using test::Child;
using test::FixtureServer;
using test::Release;
using test::TempDir;

// Signs the releases published here, and its public half is what --pubkey normally gets. Seed 22,
// used further down, makes a different key, whose signatures or public half must not match.
const test::SigningKey kKey = test::SigningKey::from_seed(21);

std::string hex(const PublicKey& key) { return crypto::to_hex(key.data(), key.size()); }

// A run without an exit status, such as one that outlasts the wait, keeps -1, which equals none of
// the statuses the tests expect.
struct Synced {
    int code = -1;
    std::string out;
    std::string err;
};

// Waits up to 60 seconds for the exit before it collects the streams, so the texts are taken after
// the run and not in the middle of it.
Synced sync(const std::vector<std::string>& extra, const test::EnvChanges& env = {})
{
    std::vector<std::string> argv = {ORVANE_SYNC};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child child = Child::spawn(argv, env);
    const auto code = child.wait_exit(std::chrono::seconds(60));
    return Synced{code.value_or(-1), child.standard_output(), child.error_output()};
}

// GoogleTest makes a new fixture object for each test, so each one starts with a new server and
// with empty game and data folders.
class OrvaneSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        release.serial = 3;
        release.client_version = "2.1.0";
        // data/x.pak is marked compressed below and data/y.pak is not, so one install covers both
        // kinds of object. The sizes also matter to the summary test, which expects the received
        // amount to round to 0.0 MB.
        release.files = {{"game.exe", "binary"}, {"data/x.pak", std::string(40000, 'x')}, {"data/y.pak", std::string(30000, 'y')}};
        release.compressed = {{"data/x.pak", true}};
        release.launcher = std::pair{"9.0.0", "a newer launcher"};
        release.publish(server, "/v2", kKey);
    }

    // --data-dir and its value must stay the last pair before `more`:
    // KeepsItsOwnRollbackMarkByDefault cuts off the last two elements to run without them.
    std::vector<std::string> args(std::vector<std::string> more = {}) const
    {
        std::vector<std::string> a = {"--game-dir", game.path().string(), "--mirror", server.url("/v2"), "--pubkey",
                                      hex(kKey.public_key), "--data-dir", data.path().string()};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    FixtureServer server;
    Release release;
    TempDir game;
    TempDir data;
};

TEST_F(OrvaneSync, InstallsTheReleaseAndPrintsJsonRecords)
{
    const Synced run = sync(args({"--json"}));
    ASSERT_EQ(run.code, 0) << run.err;
    for (const auto& [path, content] : release.files) {
        EXPECT_EQ(test::read(game / path), content) << path;
    }
    // Every line is one record; the final one is last and says ready.
    std::vector<std::string> lines;
    // Cuts the output at each newline and drops the newline itself: "a\nb\n" gives "a" and "b",
    // with no empty line after the last one.
    for (std::size_t at = 0; at < run.out.size();) {
        const std::size_t end = run.out.find('\n', at);
        lines.push_back(run.out.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        // rfind with position 0 can match at the very start alone, so this checks that the line
        // begins with the text.
        EXPECT_EQ(line.rfind(R"({"phase":")", 0), 0U) << line;
    }
    EXPECT_NE(lines.back().find(R"("phase":"ready")"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(R"("can_play":true)"), std::string::npos);
    EXPECT_NE(run.err.find("launcher 9.0.0"), std::string::npos) << "a newer launcher is mentioned: " << run.err;
    // The anti-rollback mark lives in the data folder.
    EXPECT_NE(test::read(data / "settings.json").find(R"("max_serial": 3)"), std::string::npos);

    // Runs over the finished install and without --json, so the records checked above must be
    // absent from standard output this time.
    const Synced again = sync(args({"--verify"}));
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(again.out.empty()) << "records go to standard output only with --json";
}

TEST_F(OrvaneSync, KeepsItsOwnRollbackMarkByDefault)
{
    // The launcher's folder already holds the player's mark; a sync with a higher serial
    // must leave it alone.
    TempDir config;
    const auto variable = test::config_home_variable(config.path());
    // Without a way to redirect the per-user folders the run would touch the real ones of whoever
    // runs the tests, so the test is skipped.
    if (!variable) {
        GTEST_SKIP() << "the per-user folders cannot be moved for one process here";
    }
    // The mark 1 is below the release's serial 3. A sync that used this folder would raise it to
    // 3, and the exact comparison at the end would fail.
    test::write(config / "orvane.launcher" / "settings.json", R"({"max_serial": 1})");
    std::vector<std::string> a = args();
    a.resize(a.size() - 2); // without --data-dir
    const Synced run = sync(a, {{variable->first, variable->second}});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(test::read(config / "orvane.sync" / "settings.json").find(R"("max_serial": 3)"),
              std::string::npos);
    EXPECT_EQ(test::read(config / "orvane.launcher" / "settings.json"), R"({"max_serial": 1})");
}

// The three runs build on each other: the first installs everything, the second finds nothing to
// do, and the third repairs the one file changed in between.
TEST_F(OrvaneSync, SummaryCountsTheFilesCheckedAndFetched)
{
    const auto summary = [&](const std::string& counts) {
        const Synced run = sync(args());
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_NE(run.err.find("ready: 2.1.0 installed in " + game.path().string() + " (" + counts), std::string::npos)
            << run.err;
    };
    // The amounts are too small to show: the 30000 bytes of data/y.pak are 0.03 MB, which one
    // decimal prints as 0.0.
    summary("3 files checked, 3 fetched, 0.0 MB received)");
    summary("3 files checked, 0 fetched, 0.0 MB received)");
    // The new content has the same length of 30000 bytes, so the size alone does not give the
    // change away.
    test::write(game / "data/y.pak", std::string(30000, 'z'));
    summary("3 files checked, 1 fetched, 0.0 MB received)");
}

TEST_F(OrvaneSync, ExitStatusTellsOfflineFromErrors)
{
    // The server lives just for this block. Its URL outlives it and then stands for a mirror that
    // has gone away, while `refusing` below is up but answers 503.
    std::string gone_url;
    {
        FixtureServer gone;
        gone_url = gone.url("/v2");
    }
    FixtureServer refusing;
    refusing.status("/v2/manifest.json", 503);
    // The order of the mirrors matters: the 503 comes first and the vanished mirror last, so the
    // closing "offline" line must carry the second failure and not HTTP 503.
    const Synced offline =
        sync({"--game-dir", game.path().string(), "--mirror", refusing.url("/v2"), "--mirror",
              gone_url, "--pubkey", hex(kKey.public_key), "--data-dir", data.path().string()});
    EXPECT_EQ(offline.code, 2) << offline.err;
    // Every mirror's failure is listed; the run's error is the last mirror's.
    EXPECT_NE(offline.err.find(refusing.url("/v2") + ": no mirror answered: HTTP 503"),
              std::string::npos)
        << offline.err;
    EXPECT_NE(offline.err.find(gone_url + ": no mirror answered: "), std::string::npos)
        << offline.err;
    EXPECT_NE(offline.err.find("offline (offline): no mirror answered: "), std::string::npos) << offline.err;
    EXPECT_EQ(offline.err.find("offline (offline): no mirror answered: HTTP 503"),
              std::string::npos)
        << offline.err;

    // The mirror is in order here, but the public key belongs to seed 22 while the release was
    // signed with seed 21. A bad signature ends with status 1, unlike status 2 for mirrors that
    // cannot be reached.
    const Synced forged = sync({"--game-dir", game.path().string(), "--mirror", server.url("/v2"), "--pubkey",
                                hex(test::SigningKey::from_seed(22).public_key), "--data-dir", data.path().string()});
    EXPECT_EQ(forged.code, 1);
    EXPECT_NE(forged.err.find("error (signature): the manifest signature is not valid"), std::string::npos)
        << forged.err;
}

TEST_F(OrvaneSync, BadArgumentsAreUsageErrors)
{
    // Each command line has its own mistake: no arguments, no mirror, a key of three digits, an
    // unknown option, an option without its value, or a mirror URL with a wrong scheme, no scheme
    // or no host. All must end with 64, the EX_USAGE status of sysexits.h.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--game-dir", "/tmp/x", "--pubkey", hex(kKey.public_key)},
        {"--game-dir", "/tmp/x", "--mirror", "http://127.0.0.1:9", "--pubkey", "abc"},
        {"--game-dir", "/tmp/x", "--mirror", "http://127.0.0.1:9", "--pubkey", hex(kKey.public_key),
         "--fast"},
        {"--game-dir"},
        // A mirror that is not an http:// or https:// URL is a mistake, not an outage.
        {"--game-dir", "/tmp/x", "--mirror", "ftp://127.0.0.1/v2", "--pubkey",
         hex(kKey.public_key)},
        {"--game-dir", "/tmp/x", "--mirror", "127.0.0.1:8080/v2", "--pubkey", hex(kKey.public_key)},
        {"--game-dir", "/tmp/x", "--mirror", "http://", "--pubkey", hex(kKey.public_key)},
        {"--game-dir", "/tmp/x", "--mirror", "http://127.0.0.1:9", "--pubkey", hex(kKey.public_key),
         "--limit-rate"},
    };
    for (const auto& c : cases) {
        const Synced run = sync(c);
        EXPECT_EQ(run.code, 64);
        EXPECT_NE(run.err.find("usage: orvane-sync"), std::string::npos) << run.err;
    }
    // "8M" and "4M" are accepted in the tests below, so these probe the edges of that form: no
    // number, a fraction, a sign, a second unit letter, an unknown unit, and a number near 1e20,
    // beyond the 1.8e19 that 64 bits hold.
    for (const char* rate : {"fast", "1.5M", "-1", "10MB", "2T", "99999999999999999999"}) {
        const Synced run = sync({"--game-dir", "/tmp/x", "--mirror", "http://127.0.0.1:9", "--pubkey",
                                 hex(kKey.public_key), "--limit-rate", rate});
        EXPECT_EQ(run.code, 64) << rate;
        EXPECT_NE(run.err.find(std::string("--limit-rate ") + rate + " is not a rate"), std::string::npos)
            << run.err;
    }
}

TEST_F(OrvaneSync, ALimitedInstallTakesTheTimeTheLimitImplies)
{
    // About 20 MiB in ten objects, at 8 MiB/s: 2.5 s. The bucket's quarter second of
    // burst makes 2.25 s the least a working limiter can take. The same install without
    // a limit, timed first, gives what starting the tool and everything but the
    // transfers cost on this machine. A limiter that does nothing takes about that
    // long; one that halves the rate takes 5 s more than it.
    Release big;
    big.serial = 4;
    for (int i = 0; i < 10; ++i) {
        std::string data(2 << 20, '\0');
        // A xorshift generator, which would stay at zero if it started there. Adding `i` gives
        // every file its own sequence, so the ten contents differ and make ten objects, and the
        // noise leaves compression nothing to gain.
        std::uint32_t state = 2463534242U + static_cast<std::uint32_t>(i);
        for (char& c : data) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            c = static_cast<char>(state);
        }
        big.files["data/" + std::to_string(i) + ".pak"] = std::move(data);
    }
    big.files["game.exe"] = "binary";
    FixtureServer mirror;
    big.publish(mirror, "/big", kKey);
    constexpr double kBytes = 20.0 * (1 << 20);
    constexpr double kRate = 8.0 * (1 << 20);
    constexpr double kImplied = kBytes / kRate;

    // Installs into `folder` and returns the seconds the run took; the clock stops before the
    // checks, so reading the file back is not counted. Each call needs an empty folder, or there
    // would be nothing to download and time. Both calls share the data folder, where the second
    // run meets a mark equal to its own serial 4.
    const auto timed = [&](const std::filesystem::path& folder, std::vector<std::string> more) {
        std::vector<std::string> a = {"--game-dir", folder.string(), "--mirror", mirror.url("/big"),
                                      "--pubkey", hex(kKey.public_key), "--data-dir", data.path().string()};
        a.insert(a.end(), more.begin(), more.end());
        const auto start = std::chrono::steady_clock::now();
        const Synced run = sync(a);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(test::read(folder / "data/7.pak"), big.files["data/7.pak"]);
        return seconds;
    };
    TempDir unlimited_game;
    const double overhead = timed(unlimited_game.path(), {});
    TempDir limited_game;
    const double limited = timed(limited_game.path(), {"--limit-rate", "8M"});
    // The bounds are 0.85 * 2.5 = 2.125 s, just under the 2.25 s that a full burst allows, and 1.4
    // * 2.5 = 3.5 s plus the overhead, which a limiter at half the rate would pass with its 5 s.
    EXPECT_GE(limited, 0.85 * kImplied) << "the limit was not kept";
    EXPECT_LE(limited, 1.4 * kImplied + overhead)
        << "the limit slowed the install far more than it implies (" << overhead << " s without it)";
}

#ifndef _WIN32
/// Ctrl+Z in the middle of a download stops the tool with every transfer held where it
/// stood; fg lets it finish on the same connections, and the files are whole.
TEST_F(OrvaneSync, CtrlZPausesTheRunAndFgFinishesIt)
{
    // Four files of 4 MiB at a limit of 4 MiB/s take about 4 s, which leaves time to stop the tool
    // once the first 2 MiB have arrived.
    Release big;
    big.serial = 4;
    for (int i = 0; i < 4; ++i) {
        big.files["data/" + std::to_string(i) + ".pak"] = std::string(4 << 20, static_cast<char>('a' + i));
    }
    big.files["game.exe"] = "binary";
    FixtureServer mirror;
    big.publish(mirror, "/big", kKey);
    std::vector<std::string> argv = {ORVANE_SYNC, "--game-dir", game.path().string(), "--mirror",
                                     mirror.url("/big"), "--pubkey", hex(kKey.public_key),
                                     "--data-dir", data.path().string(), "--limit-rate", "4M"};
    Child child = Child::spawn(argv);
    // Adds up the partial files in the tool's temporary folder. Until that folder exists the error
    // code leaves the iterator at its end and the sum is 0, so the polling below can start at
    // once.
    const auto received = [&] {
        std::uintmax_t total = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(game / ".ovlauncher/tmp", ec)) {
            total += entry.is_regular_file(ec) ? entry.file_size(ec) : 0;
        }
        return total;
    };
    // The process state is the letter after the command name, which stands in parentheses and may
    // itself hold spaces or a ')'. Searching from the end copes with that: in "12 (a) b) S 1" the
    // last ')' is followed by a space and then S.
    const auto state = [&] {
        const std::string stat = test::read("/proc/" + std::to_string(child.pid()) + "/stat");
        return stat.substr(stat.rfind(')') + 2, 1);
    };
    // One deadline serves both waiting loops. They end quietly when it passes, and the ASSERT
    // after each turns a timeout into a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (received() < (2U << 20) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(received(), 2U << 20);
    // SIGTSTP is what Ctrl+Z sends and, unlike SIGSTOP, a program can handle it before it stops.
    child.signal(SIGTSTP);
    while (state() != "T" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(state(), "T") << "stopped";
    // Measured after the state is T, so bytes written between the signal and the stop do not count
    // as movement. At 4 MiB/s, the second that follows would show clearly if a transfer went on.
    const std::uintmax_t held = received();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(received(), held) << "nothing moves while stopped";
    child.signal(SIGCONT);

    ASSERT_EQ(child.wait_exit(std::chrono::seconds(60)), std::optional<int>(0)) << child.error_output();
    for (const auto& [path, data] : big.files) {
        EXPECT_EQ(test::read(game / path), data) << path;
    }
    // A range from any other offset would mean that a transfer was resumed by a new request
    // instead of continuing on its connection. "bytes=0-" asks for the whole object and is
    // allowed.
    for (const auto& request : mirror.requests()) {
        EXPECT_FALSE(request.range && *request.range != "bytes=0-")
            << request.path << " was asked for again from " << *request.range;
    }
}
#endif

TEST_F(OrvaneSync, PredownloadFetchesTheAnnouncedReleaseForItsDay)
{
    // Nothing announced: ready, and said so.
    const Synced plain = sync(args({"--predownload"}));
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_NE(plain.err.find("pre-download: no next release"), std::string::npos) << plain.err;

    // The next release differs from the installed one in data/x.pak alone, which is why the run is
    // expected to report 1 file.
    Release next = release;
    next.serial = 4;
    next.client_version = "2.2.0";
    next.files["data/x.pak"] = std::string(40000, 'z');
    next.next = true;
    next.publish(server, "/v2", kKey);
    const Synced ahead = sync(args({"--predownload", "--json"}));
    ASSERT_EQ(ahead.code, 0) << ahead.err;
    EXPECT_NE(ahead.err.find("pre-download: 2.2.0 (serial 4) at hand, 1 files"), std::string::npos)
        << ahead.err;
    EXPECT_NE(ahead.out.find(R"({"state":"ready","version":"2.2.0")"), std::string::npos) << ahead.out;
    EXPECT_EQ(test::read(game / "data/x.pak"), std::string(40000, 'x')) << "the game stays as it is";

    // Publishes the same release as the current one, as on its release day; the sync after it must
    // install 2.2.0 from what is already on disk.
    next.next = false;
    next.publish(server, "/v2", kKey);
    // The server's list also holds the requests of the earlier runs, so its length now marks where
    // those of the last run begin.
    const auto before = server.requests().size();
    const Synced day = sync(args());
    ASSERT_EQ(day.code, 0) << day.err;
    EXPECT_EQ(test::read(game / "data/x.pak"), std::string(40000, 'z'));
    const auto requests = server.requests();
    // No request for an object means that the new data/x.pak came from the pre-download.
    EXPECT_TRUE(std::none_of(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                             [](const auto& r) { return r.path.find("/objects/") != std::string::npos; }));
}

TEST_F(OrvaneSync, PredownloadFailsWhenTheNextReleaseCannotBeHadAndNotWhenNoneIsAnnounced)
{
    Release next = release;
    next.serial = 4;
    next.client_version = "2.2.0";
    next.next = true;
    const test::SigningKey stranger = test::SigningKey::from_seed(22);
    struct Case {
        const char* what;
        test::Route route;
        int code;
        /// The error code of the record, or nothing when none is announced.
        const char* error;
    };
    // An announcement that exists but cannot be used gives status 1, even for the 503, whose error
    // code is "offline"; 404 and 410 mean that nothing is announced and give 0. The forged one is
    // a proper manifest signed by the wrong key, while the next has a valid signature over a
    // serial that is not a number.
    const Case cases[] = {
        {"a server error", test::Route{.status = 503}, 1, "offline"},
        {"a forged announcement", test::Route{.body = test::make_envelope(next.manifest(), stranger)}, 1,
         "signature"},
        {"a signed one that is no manifest", test::Route{.body = test::make_envelope(R"({"serial": "four"})", kKey)}, 1,
         "manifest"},
        {"not an envelope at all", test::Route{.body = "<html>busy</html>"}, 1, "signature"},
        {"none (404)", test::Route{.status = 404}, 0, nullptr},
        {"a withdrawn one (410)", test::Route{.status = 410}, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the answer for the announcement alone. The current manifest stays as published,
        // so each run must still report the game itself as ready.
        server.set("/v2/manifest.next.json", c.route);
        const Synced run = sync(args({"--predownload", "--json"}));
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_NE(run.out.find(R"("phase":"ready")"), std::string::npos) << "the game itself is ready";
        if (c.error == nullptr) {
            EXPECT_NE(run.err.find("pre-download: no next release"), std::string::npos) << run.err;
            EXPECT_EQ(run.out.find(R"("state":)"), std::string::npos) << run.out;
            continue;
        }
        // Nothing from an unusable announcement may reach the record, so version and serial stay
        // empty and 0.
        EXPECT_NE(run.out.find(std::string(R"({"state":"error","version":"","serial":0)")), std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find(std::string(R"("error":{"code":")") + c.error + '"'), std::string::npos)
            << run.out;
        EXPECT_NE(run.err.find(std::string("manifest.next.json could not be used (") + c.error + ")"),
                  std::string::npos)
            << run.err;
    }
}

// Help that was asked for goes to standard output with status 0, whereas the usage text after a
// mistake goes to standard error with status 64.
TEST_F(OrvaneSync, HelpDescribesEveryOptionAndExitsZero)
{
    const Synced run = sync({"--help"});
    EXPECT_EQ(run.code, 0) << run.err;
    for (const char* word : {"usage: orvane-sync", "--game-dir", "--mirror", "--pubkey", "--verify", "--predownload",
                             "--data-dir", "--limit-rate", "--json", "exit status"}) {
        EXPECT_NE(run.out.find(word), std::string::npos) << word;
    }
}

TEST_F(OrvaneSync, AMarkThatCannotBeSavedIsAWarningAndTheRunEndsReady)
{
    // A regular file in place of a parent folder makes creating the data folder fail for every
    // user, which removed permissions would not do for root.
    test::write(data / "file", "a file where the data folder should be");
    const Synced run =
        sync({"--game-dir", game.path().string(), "--mirror", server.url("/v2"), "--pubkey",
              hex(kKey.public_key), "--data-dir", (data / "file" / "data").string()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("warning: the anti-rollback mark could not be saved"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("ready: 2.1.0"), std::string::npos) << run.err;
}

} // namespace
} // namespace orvane
