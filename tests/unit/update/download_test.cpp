#include "update/download.hpp"

#include "base/crypto.hpp"
#include "base/gzip.hpp"
#include "base/http.hpp"
#include "base/rate_limit.hpp"
#include "platform/fs.hpp"
#include "support/fixture_server.hpp"
#include "support/host.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::FixtureServer;
using test::Route;
using test::TempDir;

std::string gzip(std::string_view data) { return gzip::compress(data); }

std::string content(std::size_t n, char seed)
{
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<char>(seed + i * 7 % 97);
    }
    return out;
}

std::shared_ptr<http::Client> client()
{
    static auto shared = *http::Client::create({}, {});
    return shared;
}

/// Two mirrors, each a fixture server under its own base path, and a game folder.
class Mirrors : public ::testing::Test {
protected:
    FileEntry publish(const std::string& path, const std::string& data, bool compress = false)
    {
        FileEntry entry{path, crypto::sha256_hex(data), data.size(), std::nullopt};
        std::string object = data;
        if (compress) {
            object = gzip(data);
            entry.gz = object.size();
        }
        objects[entry.sha256] = object;
        for (FixtureServer* server : {&primary, &fallback}) {
            server->serve(object_path(entry), object);
        }
        return entry;
    }

    static std::string object_path(const FileEntry& entry)
    {
        return object_url("/m", entry);
    }

    std::vector<std::string> mirrors() const { return {primary.url("/m"), fallback.url("/m")}; }

    Result<void> download(const std::vector<FileEntry>& fetch, DownloadOptions options = fast())
    {
        return download_pool(game.path(), fetch, mirrors(), *client(), progress, state, options);
    }

    static DownloadOptions fast()
    {
        DownloadOptions options;
        options.stall = 500ms;
        options.retry_pause = 20ms;
        options.rename = RenameRetry{1, 1ms};
        return options;
    }

    std::filesystem::path part(const FileEntry& entry) const { return staging_dir(game.path()) / part_file_name(entry); }

    FixtureServer primary;
    FixtureServer fallback;
    TempDir game;
    ProgressState progress;
    LocalState state;
    std::map<std::string, std::string> objects;
};

TEST_F(Mirrors, InstallsPlainCompressedAndSharedContent)
{
    const std::string shared = content(70000, 'a');
    const FileEntry a = publish("bin/game.exe", content(300000, 'g'));
    const FileEntry b = publish("data/packed.dat", std::string(200000, 'p'), true);
    const FileEntry c1 = publish("data/one.txt", shared);
    const FileEntry c2 = publish("docs/two.txt", shared);
    const FileEntry empty = publish("empty.cfg", "");

    ASSERT_TRUE(download({a, b, c1, c2, empty}));
    EXPECT_EQ(test::read(game / "bin/game.exe"), content(300000, 'g'));
    EXPECT_EQ(test::read(game / "data/packed.dat"), std::string(200000, 'p'));
    EXPECT_EQ(test::read(game / "data/one.txt"), shared);
    EXPECT_EQ(test::read(game / "docs/two.txt"), shared);
    EXPECT_EQ(test::read(game / "empty.cfg"), "");

    EXPECT_EQ(primary.requests(object_path(c1)).size() + fallback.requests(object_path(c1)).size(), 1U)
        << "shared content is transferred once";
    EXPECT_TRUE(primary.requests(object_path(empty)).empty()) << "an empty object needs no request";
    EXPECT_EQ(progress.total_files.load(), 5U);
    EXPECT_EQ(progress.done_files.load(), 5U);
    const std::uint64_t total = a.size + *b.gz + c1.size;
    EXPECT_EQ(progress.total_bytes.load(), total);
    EXPECT_EQ(progress.done_bytes.load(), total);
    EXPECT_EQ(progress_snapshot(progress, 0).phase, "downloading");

    ASSERT_EQ(state.files.size(), 5U);
    EXPECT_EQ(state.files.at("docs/two.txt").sha256, c2.sha256);
    EXPECT_EQ(state.files.at("docs/two.txt").mtime, platform::file_info(game / "docs/two.txt")->mtime_ns);
    EXPECT_FALSE(std::filesystem::exists(staging_dir(game.path()))) << "the staging folder goes after success";
}

TEST_F(Mirrors, ResumesAPartFileWithARangeRequest)
{
    const std::string data = content(100000, 'r');
    const FileEntry entry = publish("big.bin", data);
    test::write(part(entry), data.substr(0, 40000));

    ASSERT_TRUE(download({entry}));
    EXPECT_EQ(test::read(game / "big.bin"), data);
    const auto requests = primary.requests(object_path(entry));
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].range, std::optional<std::string>("bytes=40000-"));
    EXPECT_TRUE(fallback.requests(object_path(entry)).empty()) << "verified with the resumed bytes";
    EXPECT_EQ(progress.done_bytes.load(), data.size());
}

/// A resumed object is verified with the bytes that were already in its part file, not
/// only with those received: a damaged beginning is caught and the object is fetched
/// again from the start on the next mirror.
TEST_F(Mirrors, ResumedObjectWithADamagedBeginningIsFetchedAgain)
{
    const std::string data = content(100000, 'd');
    const FileEntry entry = publish("d.bin", data);
    std::string damaged = data.substr(0, 40000);
    damaged[123] ^= 0x20;
    test::write(part(entry), damaged);

    ASSERT_TRUE(download({entry}));
    EXPECT_EQ(test::read(game / "d.bin"), data);
    const auto first = primary.requests(object_path(entry));
    const auto second = fallback.requests(object_path(entry));
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0].range, std::optional<std::string>("bytes=40000-"));
    ASSERT_EQ(second.size(), 1U);
    EXPECT_FALSE(second[0].range);
}

TEST_F(Mirrors, ServerIgnoringRangeRestartsTheObject)
{
    const std::string data = content(50000, 'i');
    const FileEntry entry = publish("x.bin", data);
    primary.set(object_path(entry), Route{.body = data, .ignore_range = true});
    test::write(part(entry), data.substr(0, 10000));

    ASSERT_TRUE(download({entry}));
    EXPECT_EQ(test::read(game / "x.bin"), data);
    EXPECT_EQ(progress.done_bytes.load(), data.size()) << "the old bytes are not counted twice";
}

TEST_F(Mirrors, CompleteOrOverlongPartFiles)
{
    const std::string data = content(30000, 'c');
    const FileEntry complete = publish("complete.bin", data);
    const FileEntry overlong = publish("overlong.bin", content(20000, 'o'));
    test::write(part(complete), data);
    test::write(part(overlong), content(25000, 'z'));

    ASSERT_TRUE(download({complete, overlong}));
    EXPECT_TRUE(primary.requests(object_path(complete)).empty()) << "a complete part file is not fetched again";
    const auto requests = primary.requests(object_path(overlong));
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_FALSE(requests[0].range) << "an overlong part file is thrown away";
    EXPECT_EQ(test::read(game / "overlong.bin"), content(20000, 'o'));
}

TEST_F(Mirrors, CorruptEverywhereTakesFourAttemptsAlternatingMirrors)
{
    const FileEntry entry = publish("bad.bin", content(5000, 'b'));
    for (FixtureServer* server : {&primary, &fallback}) {
        server->serve(object_path(entry), content(5000, 'X'));
    }
    DownloadOptions options = fast();
    options.retry_pause = 200ms;
    auto result = download({entry}, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), UpdateError::corrupt("bad.bin"));

    auto first = primary.requests(object_path(entry));
    auto second = fallback.requests(object_path(entry));
    ASSERT_EQ(first.size(), 2U);
    ASSERT_EQ(second.size(), 2U);
    // Attempts 0 to 3 go primary, fallback, primary, fallback with pauses of 200, 400
    // and 600 ms. The server notes a request when its handler runs, which a loaded
    // machine can delay for one request and not the next: 100 ms of slack, still far
    // from pauses that do not grow.
    constexpr auto kSlack = 100ms;
    EXPECT_GE(second[0].at - first[0].at, 200ms - kSlack);
    EXPECT_GE(first[1].at - second[0].at, 400ms - kSlack);
    EXPECT_GE(second[1].at - first[1].at, 600ms - kSlack);
    EXPECT_EQ(progress.done_files.load(), 0U);
}

TEST_F(Mirrors, TransferFailuresAndTheirTexts)
{
    struct Row {
        const char* name;
        Route route;
        std::string_view code;
        std::optional<std::string> detail; // nothing: the client's own words
        bool part_kept;
    };
    const std::string data = content(4000, 't');
    const Row rows[] = {
        {"not_found", Route{.status = 404}, "network", "download failed: HTTP 404 Not Found", false},
        // The connection drops before the declared length: the client says so.
        {"cut", Route{.body = data, .cut_after = 0}, "network", std::nullopt, true},
        // The object on the mirror is simply shorter than the manifest says.
        {"short", Route{.body = data.substr(0, 3990), .ignore_range = true}, "network",
         "download failed: short read 3990/4000", true},
        {"long", Route{.body = data, .extra = "!"}, "corrupt", "a file did not match its hash: longer than expected",
         false},
        {"stall", Route{.body = data, .stall_after = 1000, .stall_for = 5s}, "network", "download failed: stalled",
         true},
        // Never quiet for long, but far below the floor: given up on like a silent one.
        {"drip", Route{.body = data, .drip_every = 100ms, .drip_bytes = 100}, "network", "download failed: stalled",
         true},
    };
    for (const Row& row : rows) {
        TempDir folder;
        ProgressState p;
        LocalState s;
        FileEntry entry{std::string(row.name) + ".bin", crypto::sha256_hex(data), data.size(), std::nullopt};
        FixtureServer only;
        only.set(object_url("/m", entry), row.route);
        auto result = download_pool(folder.path(), {entry}, {only.url("/m")}, *client(), p, s, fast());
        ASSERT_FALSE(result) << row.name;
        EXPECT_EQ(result.error().code(), row.code) << row.name << ": " << result.error().detail();
        if (row.detail) {
            EXPECT_EQ(result.error().detail(), *row.detail) << row.name;
        }
        EXPECT_EQ(std::filesystem::exists(staging_dir(folder.path()) / part_file_name(entry)), row.part_kept)
            << row.name;
        EXPECT_EQ(only.requests().size(), 3U) << row.name << ": one mirror still gets three attempts";
    }
}

TEST_F(Mirrors, StalledTransferResumesOnTheNextMirror)
{
    const std::string data = content(60000, 's');
    const FileEntry entry = publish("s.bin", data);
    primary.set(object_path(entry), Route{.body = data, .stall_after = 20000, .stall_for = 5s});
    ASSERT_TRUE(download({entry}));
    EXPECT_EQ(test::read(game / "s.bin"), data);
    const auto resumed = fallback.requests(object_path(entry));
    ASSERT_EQ(resumed.size(), 1U);
    ASSERT_TRUE(resumed[0].range);
    EXPECT_NE(*resumed[0].range, "bytes=0-");
}

TEST_F(Mirrors, SlowTransferAboveTheFloorIsKept)
{
    const std::string data = content(2000, 'w');
    const FileEntry entry = publish("w.bin", data);
    primary.set(object_path(entry), Route{.body = data, .drip_every = 100ms, .drip_bytes = 200});
    DownloadOptions options = fast();
    options.stall_floor = 250; // about 1,000 bytes arrive in every 500 ms: four times it
    ASSERT_TRUE(download({entry}, options));
    EXPECT_EQ(test::read(game / "w.bin"), data);
    EXPECT_TRUE(fallback.requests().empty())
        << "a slow mirror that keeps up with the floor is not left";
}

TEST_F(Mirrors, PacingUnderTheSpeedLimitIsNotASlowMirror)
{
    // At 16 KiB/s each 16 KiB piece libcurl delivers waits a second for the limit. The
    // mirror sends the first piece, then nothing for 1.1 s, then the rest at once. The
    // stall rules look at the connection only once libcurl has read it dry, which here
    // is just after the first piece's wait: the mirror has then been quiet for 0.1 s of
    // its own and a second of our pacing. A stall limit of 0.6 s leaves a loaded test
    // machine half a second of gaps of its own, and still ends a transfer whose pacing
    // counted against the mirror.
    DownloadOptions options = fast();
    options.stall = 600ms;
    options.stall_floor = 16 * 1024;
    RateLimiter limiter(16 * 1024);
    options.limiter = &limiter;

    const std::string data = content(48 * 1024, 'p');
    const FileEntry steady = publish("steady.bin", data);
    primary.set(object_path(steady), Route{.body = data, .stall_after = 16 * 1024, .stall_for = 1100ms});
    ASSERT_TRUE(download({steady}, options));
    EXPECT_EQ(test::read(game / "steady.bin"), data);
    EXPECT_TRUE(fallback.requests().empty()) << "a healthy mirror slowed by the limit is not left";

    // A mirror that really goes quiet is still left, limit or not.
    const std::string quiet_data = content(48 * 1024, 'q');
    const FileEntry quiet = publish("quiet.bin", quiet_data);
    primary.set(object_path(quiet), Route{.body = quiet_data, .stall_after = 16 * 1024, .stall_for = 5s});
    ASSERT_TRUE(download({quiet}, options));
    EXPECT_EQ(test::read(game / "quiet.bin"), quiet_data);
    const auto resumed = fallback.requests(object_path(quiet));
    ASSERT_EQ(resumed.size(), 1U);
    ASSERT_TRUE(resumed[0].range);
    EXPECT_NE(*resumed[0].range, "bytes=0-");
}

TEST_F(Mirrors, ASpeedLimitSetOrLiftedDuringTheDownloadAppliesAtOnce)
{
    // Six objects from a mirror that sends each at about 3 MB/s, so that the download
    // is still going when the limit is set.
    std::vector<FileEntry> fetch;
    for (char seed = 'a'; seed < 'g'; ++seed) {
        const std::string data = content(3 << 20, seed);
        fetch.push_back(publish(std::string(1, seed) + ".bin", data));
        primary.set(object_path(fetch.back()),
                    Route{.body = data, .drip_every = 20ms, .drip_bytes = 64 * 1024});
    }
    DownloadOptions options = fast();
    options.stall = 5s;
    RateLimiter limiter;
    options.limiter = &limiter;
    Result<void> result = tl::unexpected(UpdateError::invalid("not run"));
    std::jthread run([&] { result = download(fetch, options); });

    constexpr std::uint64_t kLimit = 256 * 1024;
    std::this_thread::sleep_for(200ms);
    limiter.set_rate(kLimit);
    // A second after the change whatever was gathered before it has been handed on.
    std::this_thread::sleep_for(1s);
    const std::uint64_t before = progress.done_bytes;
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const std::uint64_t after = progress.done_bytes;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    // The limit can be exceeded by no more than its quarter-second burst and the
    // pieces in flight; without it the mirror would deliver about 18 MB/s.
    EXPECT_LE(static_cast<double>(after - before), kLimit * (seconds + 1.5))
        << "over " << seconds << " s under a limit of " << kLimit << " B/s";

    // Lifted, the rest (some 15 MB, a minute at the limit) comes at the mirror's pace.
    const auto lifted = std::chrono::steady_clock::now();
    limiter.set_rate(0);
    run.join();
    ASSERT_TRUE(result) << result.error().detail();
    EXPECT_LT(std::chrono::steady_clock::now() - lifted, 20s);
    EXPECT_EQ(test::read(game / "c.bin"), content(3 << 20, 'c'));
}

/// The player pauses for three times the stall limit: every transfer stands still, and
/// after the pause each goes on where it stood, on the same mirror, and the files are
/// whole. A mirror that answers slowly while the player has paused is not stalling.
TEST_F(Mirrors, APauseLongerThanTheStallLimitLosesNothingAndLeavesNoMirror)
{
    DownloadOptions options = fast();
    RateLimiter limiter;
    options.limiter = &limiter;
    const auto during_a_pause = [&](const std::vector<FileEntry>& fetch, auto&& paused) {
        Result<void> result = tl::unexpected(UpdateError::invalid("not run"));
        std::jthread run([&] { result = download(fetch, options); });
        paused();
        limiter.resume();
        run.join();
        ASSERT_TRUE(result) << result.error().detail();
        for (const FileEntry& entry : fetch) {
            EXPECT_EQ(crypto::sha256_hex(test::read(game / entry.path)), entry.sha256) << entry.path;
            EXPECT_EQ(primary.requests(object_path(entry)).size(), 1U) << entry.path;
        }
        EXPECT_TRUE(fallback.requests().empty()) << "a pause is not a stalled mirror";
    };

    // Paused before the first byte: a mirror that takes four times the stall limit to answer
    // does so while nothing is counted, and nothing at all reaches the files.
    const std::string slow_data = content(300000, 's');
    const FileEntry slow = publish("slow.bin", slow_data);
    primary.set(object_path(slow), Route{.body = slow_data, .delay = 2000ms});
    const FileEntry quick = publish("quick.bin", content(300000, 'q'));
    limiter.pause();
    during_a_pause({slow, quick}, [&] {
        std::this_thread::sleep_for(2500ms);
        EXPECT_EQ(progress.done_bytes, 0U);
    });

    // Paused in the middle: what a transfer had already let through goes on to its
    // file, then nothing moves until the player resumes.
    std::vector<FileEntry> fetch;
    for (char seed = 'a'; seed < 'd'; ++seed) {
        const std::string data = content(6 << 20, seed);
        fetch.push_back(publish(std::string(1, seed) + ".bin", data));
        primary.set(object_path(fetch.back()),
                    Route{.body = data, .drip_every = 20ms, .drip_bytes = 64 * 1024});
    }
    progress.done_bytes = 0;
    during_a_pause(fetch, [&] {
        while (progress.done_bytes < (1U << 20)) {
            std::this_thread::sleep_for(10ms);
        }
        limiter.pause();
        std::this_thread::sleep_for(300ms);
        const std::uint64_t before = progress.done_bytes;
        std::this_thread::sleep_for(1500ms);
        EXPECT_LE(progress.done_bytes - before, 3U * 256 * 1024)
            << "at most a piece per transfer after a pause";
        EXPECT_LT(progress.done_bytes, 18U << 20);
    });
}

TEST_F(Mirrors, FirstErrorStopsTheOthersAndSavesWhatWasPlaced)
{
    const FileEntry good = publish("good.bin", content(1000, 'g'));
    const FileEntry broken = publish("broken.bin", content(1000, 'k'));
    std::vector<FileEntry> stalled;
    for (int i = 0; i < 3; ++i) {
        const std::string data = content(50000, static_cast<char>('A' + i));
        stalled.push_back(publish("slow" + std::to_string(i) + ".bin", data));
        for (FixtureServer* server : {&primary, &fallback}) {
            server->set(object_path(stalled.back()), Route{.body = data, .stall_after = 10000, .stall_for = 60s});
        }
    }
    for (FixtureServer* server : {&primary, &fallback}) {
        server->status(object_path(broken), 500);
    }
    DownloadOptions options = fast();
    options.stall = 30s;
    options.checkpoint_every = 0ms;
    const auto start = std::chrono::steady_clock::now();
    auto result = download({good, stalled[0], stalled[1], stalled[2], broken}, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), UpdateError::network("HTTP 500 Internal Server Error"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "stalled transfers are abandoned";
    for (const auto& entry : stalled) {
        EXPECT_TRUE(std::filesystem::exists(part(entry))) << "kept for the next run: " << entry.path;
    }
    const LocalState saved = load_state(game.path());
    EXPECT_TRUE(saved.files.contains("good.bin"));
}

TEST_F(Mirrors, FullDiskEndsWithDiskFullAndKeepsThePartFile)
{
    const FileEntry entry = publish("big.bin", content(200000, 'f'));
    std::filesystem::create_directories(staging_dir(game.path()));
    // Every write to the part file meets a device that is always full.
    if (!test::make_full_device(part(entry))) {
        GTEST_SKIP() << "device nodes cannot be made here";
    }
    auto result = download({entry});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "disk_full") << result.error().detail();
    EXPECT_TRUE(std::filesystem::is_character_file(part(entry)))
        << "the part file stays for the next run";
    EXPECT_FALSE(std::filesystem::exists(game / "big.bin"));
}

TEST_F(Mirrors, LinksPlantedInTheStagingFolderAreNotFollowed)
{
    const FileEntry entry = publish("big.bin", content(5000, 'l'));
    TempDir elsewhere;
    test::write(elsewhere / "victim", "precious");
    struct Case {
        const char* what;
        std::filesystem::path link;
        std::filesystem::path target;
    };
    const Case cases[] = {
        {"the staging folder", staging_dir(game.path()), elsewhere.path()},
        {"a part file", part(entry), elsewhere / "victim"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(game / ".ovlauncher");
        std::filesystem::create_directories(c.link.parent_path());
        if (!test::try_symlink(c.target, c.link)) {
            GTEST_SKIP() << "this system does not let the test make symbolic links";
        }
        auto result = download({entry});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), "io") << result.error().detail();
        EXPECT_EQ(test::read(elsewhere / "victim"), "precious");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere.path()), {}), 1);
        EXPECT_FALSE(std::filesystem::exists(game / "big.bin"));
    }
}

TEST_F(Mirrors, RefusedPathsAndAnUnusableStagingFolder)
{
    const FileEntry escape = publish("../escape.bin", "x");
    auto refused = download({escape});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), UpdateError::manifest("../escape.bin"));
    EXPECT_FALSE(std::filesystem::exists(game.path().parent_path() / "escape.bin"));

    TempDir other;
    test::write(other / ".ovlauncher", "a file where the folder goes");
    auto blocked = download_pool(other.path(), {publish("a.bin", "a")}, mirrors(), *client(), progress, state, fast());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code(), "io");
}

/// The stall limit as shipped: a mirror that goes quiet is given up on after 30 s.
TEST_F(Mirrors, DefaultStallLimitIsThirtySeconds)
{
    const std::string data = content(8000, 'd');
    const FileEntry entry = publish("d.bin", data);
    primary.set(object_path(entry), Route{.body = data, .stall_after = 100, .stall_for = 45s});
    const auto start = std::chrono::steady_clock::now();
    DownloadOptions options;
    options.retry_pause = 10ms;
    ASSERT_TRUE(download({entry}, options));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 29s);
    EXPECT_LT(waited, 44s);
    EXPECT_EQ(test::read(game / "d.bin"), data);
}

} // namespace
} // namespace orvane
