/*
 * Runs whole updates against a local fixture server and checks what reaches the player and what
 * stays on disk. A test publishes a signed release to the server, starts a run either directly
 * through run_update or in the background through UpdateRunner, and reads the progress records
 * that a Collector gathered. It then compares these with the game folder, state.json, the settings
 * and the log. The serial mark in the settings outlives a rebuilt App, so a test that publishes
 * several releases to install them one after another has to raise the serial as it goes. The last
 * groups check the failure log, the rate arithmetic and the launcher's replacement of its own
 * program.
 */
#include "update/run.hpp"

#include "base/crypto.hpp"
#include "base/http.hpp"
#include "base/json_read.hpp"
#include "platform/fs.hpp"
#include "settings/settings.hpp"
#include "support/file_stamp.hpp"
#include "support/fixture_server.hpp"
#include "support/host.hpp"
#include "support/release.hpp"
#include "support/temp_dir.hpp"
#include "update/install_state.hpp"
#include "update/placement.hpp"
#include "update/self_update.hpp"

#include <cmath>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <gtest/gtest.h>

namespace orvane {

/// The parts of a progress record the tests look at.
struct Record {
    std::string phase;
    std::uint64_t done_bytes = 0, total_bytes = 0, done_files = 0, total_files = 0, bytes_per_sec = 0;
    std::string file;
    // Empty optionals carry meaning here: on a first install the record that announces the
    // available version has no installed one, and an offline run has an installed version but no
    // available one.
    std::optional<std::string> installed, available;
    bool can_play = false;
    struct Error {
        std::string code, detail;
    };
    // Set on the records that end a run in "error" or "offline". Tests that read its members
    // directly assert its presence first, since dereferencing an empty optional is undefined.
    std::optional<Error> error;
};

// The strings in parentheses are the JSON keys, so a member can be renamed freely but a key has to
// match what the launcher sends. This specialization stands before the one for the outer record,
// whose error field needs it to be read.
template <>
struct json::Record<orvane::Record::Error> {
    static constexpr std::string_view name = "Error";
    static constexpr Field fields[] = {field<&orvane::Record::Error::code>("code"),
                                       field<&orvane::Record::Error::detail>("detail")};
};
template <>
struct json::Record<orvane::Record> {
    static constexpr std::string_view name = "Progress";
    static constexpr Field fields[] = {
        field<&orvane::Record::phase>("phase"),           field<&orvane::Record::done_bytes>("done_bytes"),
        field<&orvane::Record::total_bytes>("total_bytes"), field<&orvane::Record::done_files>("done_files"),
        field<&orvane::Record::total_files>("total_files"), field<&orvane::Record::bytes_per_sec>("bytes_per_sec"),
        field<&orvane::Record::file>("file"),             field<&orvane::Record::installed>("installed"),
        field<&orvane::Record::available>("available"),   field<&orvane::Record::can_play>("can_play"),
        field<&orvane::Record::error>("error"),
    };
};

namespace {

using namespace std::chrono_literals;
using test::FixtureServer;
using test::Release;
using test::TempDir;

// Signs the releases, while its public half goes into the endpoints in make_app. The fixed seed
// gives the same pair in every run, and a manifest signed with another seed's key is refused as
// "signature".
const test::SigningKey kKey = test::SigningKey::from_seed(9);

// Stands in for the launcher's window as the receiver of events. Runs started through UpdateRunner
// send events while the test thread goes on, so the lists are touched only under the mutex and the
// readers hand out copies.
class Collector : public EventSink {
public:
    void emit(std::string_view event, std::string payload) override
    {
        std::lock_guard lock(m_mutex);
        if (event == "predownload") {
            // Kept as raw text because the tests look for exact pieces of the JSON, such as the
            // order of state, version and serial, which parsing would hide.
            m_ahead.push_back(std::move(payload));
            return;
        }
        EXPECT_EQ(event, "sync");
        auto record = json::read<Record>(payload);
        EXPECT_TRUE(record) << payload;
        // A payload that does not parse still adds an empty record after failing the expectation,
        // so last() has something to return and the test can go on to its other checks.
        m_records.push_back(record ? *record : Record{});
    }
    std::vector<Record> records() const
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    // Needs at least one record, because back() on an empty vector is undefined. The record is
    // copied out before the temporary vector is destroyed.
    Record last() const { return records().back(); }
    /// The "predownload" records, as sent.
    std::vector<std::string> ahead() const
    {
        std::lock_guard lock(m_mutex);
        return m_ahead;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
    std::vector<std::string> m_ahead;
};

// The starting point of nearly every scenario. Its three files differ in content and objects are
// stored under the hash of their content, so a full install makes exactly three object requests, a
// number that later tests count on. One file is served compressed so that an ordinary install
// covers unpacking too.
Release base_release()
{
    Release r;
    r.serial = 5;
    r.client_version = "1.0.5";
    r.files = {{"game.exe", "#!/bin/sh\necho game\n"}, {"data/a.bin", std::string(5000, 'a')},
               {"data/b.txt", std::string(9000, 'b')}};
    r.compressed = {{"data/b.txt", true}};
    return r;
}

/// A launcher whose only mirror is a fixture server, with its own data and game folders.
class RunTest : public ::testing::Test {
protected:
    void SetUp() override { make_app(); }

    // Builds the App anew, which also serves as a restart of the launcher: the settings are read
    // from the data folder again, so the serial mark saved by an earlier run still counts, while
    // flags held in memory start over. With no mirrors given it uses the fixture server's "/m".
    void make_app(std::vector<std::string> mirrors = {})
    {
        if (mirrors.empty()) {
            mirrors = {server.url("/m")};
        }
        Endpoints endpoints;
        endpoints.mirrors = std::move(mirrors);
        endpoints.manifest_key = kKey.public_key;
        Settings settings = load_settings(data.path());
        settings.game_dir = game.path();
        // emplace destroys the previous App before it builds the new one, so no runner or
        // reference to the old one may still be in use when a test calls make_app again.
        app.emplace(data.path(), endpoints, settings, *http::Client::create({}, {}));
    }

    // Shortens the waits so that retries, stalls and progress ticks pass in milliseconds or a few
    // seconds. Tests that change one option start from this and pass the result to sync.
    RunOptions options()
    {
        RunOptions o;
        o.download.retry_pause = 10ms;
        o.download.stall = 2s;
        o.tick = 20ms;
        return o;
    }

    // Runs one update to its end on the calling thread and returns the final record. The collector
    // is replaced on each call, so records() and ahead() speak of the latest run only.
    Record sync(bool verify = false, RunOptions o = {})
    {
        // Recognises options the caller left at their defaults and swaps in the fast ones. Options
        // that come from options() have a tick of 20 ms and pass through unchanged; a test that
        // hands in its own options with a tick of 100 ms, no self-update and no game folder would
        // lose them here.
        if (!o.self_update && !o.game_dir && o.tick == 100ms) {
            o = options();
        }
        collector = std::make_unique<Collector>();
        // run_update is called without an UpdateRunner, so the flag is raised by hand. Without
        // this the check below that the run clears it would pass for a run that never touched it.
        app->updating = true;
        run_update(*app, *collector, o, verify);
        EXPECT_FALSE(app->updating.load());
        return collector->last();
    }

    // The phases in order with neighbouring repeats folded together, so that "checking, checking,
    // downloading, downloading, ready" becomes three entries however many ticks fell into each
    // phase.
    std::vector<std::string> phases() const
    {
        std::vector<std::string> out;
        for (const auto& r : collector->records()) {
            if (out.empty() || out.back() != r.phase) {
                out.push_back(r.phase);
            }
        }
        return out;
    }

    // A log that is missing or cannot be read gives an empty string, which lets a test compare
    // with "" to say that nothing was logged.
    std::string log() const
    {
        auto text = platform::read_file(game / ".ovlauncher" / "launcher.log");
        return text ? *text : "";
    }

    // Members are destroyed in reverse order, so the App goes before the folders it works in and
    // before the server it talks to. Keep the server and the folders declared above it.
    FixtureServer server;
    TempDir data;
    TempDir game;
    std::optional<App> app;
    std::unique_ptr<Collector> collector;
};

TEST_F(RunTest, FreshInstallEndsReadyAndRecordsTheRelease)
{
    base_release().publish(server, "/m", kKey);
    const Record last = sync();
    EXPECT_EQ(last.phase, "ready");
    EXPECT_TRUE(last.can_play);
    EXPECT_EQ(last.installed, std::optional<std::string>("1.0.5"));
    EXPECT_EQ(last.available, std::optional<std::string>("1.0.5"));
    EXPECT_FALSE(last.error);
    EXPECT_EQ(last.total_files, 3U);
    EXPECT_EQ(last.done_files, 3U);
    EXPECT_TRUE(app->can_play.load());
    // The App starts without a game program to launch; the run sets it from the release.
    EXPECT_EQ(app->game_exe(), std::optional<std::string>("game.exe"));
    EXPECT_EQ(test::read(game / "data/b.txt"), std::string(9000, 'b'));

    // The versions record comes before the work, the final one last.
    const auto records = collector->records();
    // Finds the first record that names the available version. It has to come while still
    // "checking" and without an installed version, because nothing was in the folder before.
    const auto versions = std::find_if(records.begin(), records.end(), [](const Record& r) { return r.available.has_value(); });
    ASSERT_NE(versions, records.end());
    EXPECT_EQ(versions->phase, "checking");
    EXPECT_FALSE(versions->installed);
    // A second "ready" record would tell the window twice that the run ended.
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const Record& r) { return r.phase == "ready"; }), 1);

    const LocalState state = load_state(game.path());
    EXPECT_EQ(state.serial, 5U);
    EXPECT_EQ(state.client_version, std::optional<std::string>("1.0.5"));
    EXPECT_EQ(state.files.size(), 3U);
    // Read back from disk, not from the App, to show that the serial mark was saved and will still
    // refuse an older release after a restart.
    EXPECT_EQ(load_settings(data.path()).max_serial, 5U);
    EXPECT_EQ(log(), "") << "a successful run writes no log";
}

// With state.json gone the launcher knows nothing of the files in place, yet their content is
// right. The run has to find that out by scanning, then write the state and the mark again without
// fetching an object.
TEST_F(RunTest, NothingToDownloadGoesStraightToReady)
{
    base_release().publish(server, "/m", kKey);
    ASSERT_EQ(sync().phase, "ready");
    std::filesystem::remove(game / ".ovlauncher" / "state.json");
    // The mark is lower than the release: it is raised again; the state is rewritten.
    app->with_settings([](Settings& s) { s.max_serial = 2; });
    const std::size_t before = server.requests().size();

    const Record last = sync();
    EXPECT_EQ(last.phase, "ready");
    // The scan's counters are what the final record carries; nothing was downloaded.
    EXPECT_EQ(last.total_files, 3U);
    EXPECT_EQ(last.done_files, 3U);
    // Three files are done but zero bytes are due, because the file counts come from the scan and
    // the byte count only from what has to be transferred.
    EXPECT_EQ(last.total_bytes, 0U);
    const auto all = phases();
    EXPECT_EQ(std::find(all.begin(), all.end(), "downloading"), all.end());
    EXPECT_EQ(server.requests().size(), before + 1) << "only the manifest is fetched";
    EXPECT_EQ(load_state(game.path()).files.size(), 3U);
    EXPECT_EQ(app->settings().max_serial, 5U);
    EXPECT_EQ(load_settings(data.path()).max_serial, 5U);

    // A change that kept size and time is invisible to an ordinary run and repaired by
    // a verifying one.
    const auto info = platform::file_info(game / "data/a.bin");
    test::write(game / "data/a.bin", std::string(5000, 'Z'));
    test::set_mtime_ns(game / "data/a.bin", info->mtime_ns);
    // The new content is also 5000 bytes long and the old time was put back, so size and time
    // match the recorded state and an ordinary run leaves the file alone. The next call passes
    // verify, which hashes the content and brings the original back.
    EXPECT_EQ(sync().phase, "ready");
    EXPECT_EQ(test::read(game / "data/a.bin"), std::string(5000, 'Z'));
    EXPECT_EQ(sync(true).phase, "ready");
    EXPECT_EQ(test::read(game / "data/a.bin"), std::string(5000, 'a'));
}

/// state.json is replaced by rename, so a new file identity tells that it was written again.
using test::FileStamp;
using test::stamp_of;

// Writing state.json only when its content would differ is checked through the file's stamp, since
// comparing the parsed content could not tell a rewrite with equal values from no write.
TEST_F(RunTest, StateIsRewrittenOnlyWhenSomethingChanged)
{
    base_release().publish(server, "/m", kKey);
    ASSERT_EQ(sync().phase, "ready");
    const auto file = game / ".ovlauncher" / "state.json";
    const FileStamp installed = stamp_of(file);
    const LocalState state = load_state(game.path());

    // Nothing to do, whether trusting the cache or hashing every file.
    for (const bool verify : {false, true}) {
        EXPECT_EQ(sync(verify).phase, "ready");
        EXPECT_EQ(stamp_of(file), installed) << (verify ? "verifying" : "ordinary") << " run";
    }

    // A file's time moved: its record changes.
    test::set_mtime_ns(game / "data/a.bin", 1600000000000000700ULL);
    // The content still matches, so the run ends ready without a repair, but the recorded time is
    // now wrong. It has to be stored, or every later run would hash this file again.
    EXPECT_EQ(sync().phase, "ready");
    const FileStamp touched = stamp_of(file);
    EXPECT_NE(touched.identity, installed.identity);
    // The odd 700 nanoseconds show that the time survives the JSON exactly. At this size
    // neighbouring doubles lie 256 apart and this number is not a multiple of 256, so a value that
    // passed through a double would come back changed.
    EXPECT_EQ(load_state(game.path()).files.at("data/a.bin").mtime, 1600000000000000700ULL);
    EXPECT_EQ(sync().phase, "ready");
    EXPECT_EQ(stamp_of(file), touched);

    // A new release with the same files, a new client version only, a changed game
    // program: each is recorded.
    Release next = base_release();
    next.serial = 6;
    // Publishes a release, runs once and tells whether state.json was written again. It checks
    // serial, version and game program each time, so a rewrite that stored the wrong values fails
    // too.
    const auto rewritten = [&](const Release& release) {
        release.publish(server, "/m", kKey);
        const FileStamp before = stamp_of(file);
        EXPECT_EQ(sync().phase, "ready");
        const LocalState now = load_state(game.path());
        EXPECT_EQ(now.serial, release.serial);
        EXPECT_EQ(now.client_version, std::optional<std::string>(release.client_version));
        EXPECT_EQ(now.game_exe, std::optional<std::string>(release.game_exe));
        return stamp_of(file) != before;
    };
    EXPECT_TRUE(rewritten(next)) << "serial";
    next.client_version = "1.0.6";
    EXPECT_TRUE(rewritten(next)) << "client version";
    // Any file of the release will do as the game program here, since only the recorded name
    // matters and nothing starts it.
    next.game_exe = "data/b.txt";
    EXPECT_TRUE(rewritten(next)) << "game program";
    EXPECT_FALSE(rewritten(next)) << "the same release again";

    // A state file that cannot be read is written anew.
    test::write(file, "{\"serial\":");
    EXPECT_EQ(sync().phase, "ready");
    // The cut-off file can supply neither the file list nor the serial, so both have to come from
    // a fresh scan and the current manifest.
    EXPECT_EQ(load_state(game.path()).files.size(), state.files.size());
    EXPECT_EQ(load_state(game.path()).serial, 6U);
}

// A file cannot take a name that a folder holds, nor the other way round, so the old entries have
// to go before the new ones are placed. That is allowed here because the launcher installed them
// itself, as its state records.
TEST_F(RunTest, PathsThatChangeKindBetweenReleasesAreReplaced)
{
    Release first = base_release();
    first.files["mods/a.pak"] = "pak a";
    first.files["mods/deep/b.pak"] = "pak b";
    first.files["notes"] = "a file in release 5";
    first.files["old.txt"] = "dropped by release 6";
    first.publish(server, "/m", kKey);
    ASSERT_EQ(sync().phase, "ready");
    EXPECT_TRUE(test::can_execute(game / "game.exe")) << "the game executable is placed runnable";
    // Where the file system keeps no execute rights the question has no useful answer, so the
    // check that data files are not runnable is limited to places that have them.
    if (test::files_carry_execute_rights()) {
        EXPECT_FALSE(test::can_execute(game / "data/a.bin"));
    }

    // Release 6 turns the folder "mods" into a file and the file "notes" into a folder.
    Release second = base_release();
    second.serial = 6;
    second.files["mods"] = "now a file";
    second.files["notes/today.txt"] = "now in a folder";
    second.publish(server, "/m", kKey);
    const Record last = sync();
    ASSERT_EQ(last.phase, "ready") << (last.error ? last.error->detail : "");
    EXPECT_EQ(test::read(game / "mods"), "now a file");
    EXPECT_EQ(test::read(game / "notes/today.txt"), "now in a folder");
    EXPECT_EQ(test::read(game / "old.txt"), "dropped by release 6") << "files a release drops stay";
    // A verifying run over the result shows that the recorded state and the files agree after the
    // change of kind, and that no leftover entry of release 5 gets in the way.
    const Record verified = sync(true);
    EXPECT_EQ(verified.phase, "ready") << (verified.error ? verified.error->detail : "");

    // And back again, with --verify, from the state release 6 left.
    first.serial = 7;
    // The old contents return under serial 7 because release 6 raised the mark: published again as
    // 5 they would be refused as a rollback before any file was looked at.
    first.publish(server, "/m", kKey);
    const Record back = sync(true);
    ASSERT_EQ(back.phase, "ready") << (back.error ? back.error->detail : "");
    EXPECT_EQ(test::read(game / "mods/deep/b.pak"), "pak b");
    EXPECT_EQ(test::read(game / "notes"), "a file in release 5");
}

// The counterpart of the test above: here a file that is absent from the launcher's state stands
// in the way, so the run has to fail and leave everything in place.
TEST_F(RunTest, WhatTheLauncherDidNotInstallIsNeverRemovedToMakeRoom)
{
    Release first = base_release();
    first.files["mods/a.pak"] = "pak a";
    first.publish(server, "/m", kKey);
    ASSERT_EQ(sync().phase, "ready");
    test::write(game / "mods/mine.txt", "the player's own");
    test::write(game / "notes", "the player's notes");

    struct Case {
        std::string path;    // what the next release places
        std::string blocker; // the player's file in its way
        std::string kept;    // a file of ours that must survive the refusal too
    };
    std::uint64_t serial = 6;
    // The first case puts a file where a folder holds one file of ours and one of the player's.
    // The second needs a folder where the player has a file. Serials run 6 and 7, so the second
    // release is not taken for a rollback after the first was installed.
    for (const Case& c : {Case{"mods", "mods/mine.txt", "mods/a.pak"},
                          Case{"notes/today.txt", "notes", "game.exe"}}) {
        SCOPED_TRACE(c.path);
        Release next = base_release();
        next.serial = serial++;
        next.files[c.path] = "new";
        next.publish(server, "/m", kKey);
        const Record last = sync();
        ASSERT_EQ(last.phase, "error");
        EXPECT_EQ(last.error->code, "io");
        EXPECT_NE(last.error->detail.find(c.blocker), std::string::npos) << last.error->detail;
        EXPECT_TRUE(std::filesystem::exists(game / c.blocker));
        // In the first case "mods/a.pak" is the launcher's own and could be removed, but it has to
        // stay: the check for foreign files comes before the first deletion, or a refused run
        // would leave a half-emptied folder.
        EXPECT_TRUE(std::filesystem::exists(game / c.kept))
            << "nothing of a blocked folder is deleted";

        // Once the player moves their file away, the release installs: what the launcher
        // installed before is still known as its own after the failed run.
        std::filesystem::remove(game / c.blocker);
        // The folder still holds "mods/a.pak" at this point. The release can only go in if the
        // failed run kept the record that this file is the launcher's, since otherwise it would
        // count as the player's and block again.
        const Record again = sync();
        ASSERT_EQ(again.phase, "ready") << (again.error ? again.error->detail : "");
        EXPECT_EQ(test::read(game / c.path), "new");
    }
}

TEST_F(RunTest, OfflineAfterACompletedInstallIsPlayable)
{
    base_release().publish(server, "/m", kKey);
    ASSERT_EQ(sync().phase, "ready");
    app->set_game_exe(std::nullopt);
    {
        // The server lives only inside these braces. Its address stays well formed, but nothing
        // listens there by the time the run starts, which is what a mirror that is out of reach
        // looks like.
        FixtureServer gone;
        make_app({gone.url("/m")});
    }
    const Record last = sync();
    EXPECT_EQ(last.phase, "offline");
    EXPECT_TRUE(last.can_play);
    EXPECT_EQ(last.installed, std::optional<std::string>("1.0.5"));
    EXPECT_FALSE(last.available);
    ASSERT_TRUE(last.error);
    EXPECT_EQ(last.error->code, "offline");
    EXPECT_TRUE(app->can_play.load());
    // No manifest was fetched, so the name of the program can only come from the state the earlier
    // run saved.
    EXPECT_EQ(app->game_exe(), std::optional<std::string>("game.exe"));
    const std::string line = log();
    EXPECT_NE(line.find(" v1.1.0 sync failed (offline): no mirror answered: "), std::string::npos) << line;
    // One failed run adds one line, however many attempts were made on the mirror.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

// The same failure without an installed game: the phase is again "offline", but with no state to
// show a completed install there is nothing to start.
TEST_F(RunTest, OfflineOnAFreshFolderIsNotPlayable)
{
    {
        FixtureServer gone;
        make_app({gone.url("/m")});
    }
    const Record last = sync();
    EXPECT_EQ(last.phase, "offline");
    EXPECT_FALSE(last.can_play);
    EXPECT_FALSE(last.installed);
    EXPECT_FALSE(app->can_play.load());
}

TEST_F(RunTest, DownloadFailureOnAnInstalledGameIsAnError)
{
    base_release().publish(server, "/m", kKey);
    ASSERT_EQ(sync().phase, "ready");
    Release next = base_release();
    next.serial = 6;
    next.files["data/a.bin"] = std::string(5000, 'A');
    next.publish(server, "/m", kKey);
    // Only the object of the changed file fails; the manifest is still served. The run therefore
    // accepts release 6 and breaks off in the middle, which sets it apart from being offline. The
    // address depends on the content's hash, so the entry's path can stay empty.
    server.status(object_url("/m", FileEntry{"", crypto::sha256_hex(next.files["data/a.bin"]), 5000, std::nullopt}), 503);

    const Record last = sync();
    EXPECT_EQ(last.phase, "error");
    EXPECT_FALSE(last.can_play) << "only an offline end allows playing an older version";
    ASSERT_TRUE(last.error);
    EXPECT_EQ(last.error->code, "network");
    EXPECT_EQ(last.installed, std::optional<std::string>("1.0.5"));
    // The mark rises only after a completed install. Raised when the manifest was accepted, it
    // would name a release that is not on disk.
    EXPECT_EQ(app->settings().max_serial, 5U) << "a failed run leaves the mark";
}

TEST_F(RunTest, TooLittleFreeSpaceEndsTheRunBeforeAnyTransfer)
{
    base_release().publish(server, "/m", kKey);
    test::write(game / "data/a.bin", std::string(4000, 'x')); // replaced by 5000 bytes
    struct Case {
        const char* what;
        std::optional<std::uint64_t> free;
        const char* phase;
    };
    const Case cases[] = {
        {"no room", 20000, "error"},
        {"room enough", 1'000'000, "ready"},
        {"free space unknown", std::nullopt, "ready"},
    };
    // The three cases share one fixture, so each starts by deleting the launcher's own folder and
    // putting the 4000-byte file back. The first must end before any object is requested; in the
    // other two the answer, including "unknown", must not stop the run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(game / ".ovlauncher");
        test::write(game / "data/a.bin", std::string(4000, 'x'));
        const std::size_t before = server.requests().size();
        RunOptions o = options();
        std::filesystem::path asked;
        o.free_space = [&](const std::filesystem::path& dir) {
            // Remembers which folder was asked about. Free space differs between volumes, so
            // asking about the data folder instead of the game folder could give a number that
            // means nothing for the install.
            asked = dir;
            return c.free;
        };
        const Record last = sync(false, o);
        EXPECT_EQ(last.phase, c.phase);
        EXPECT_EQ(asked, game.path());
        if (std::string_view(c.phase) == "error") {
            ASSERT_TRUE(last.error);
            EXPECT_EQ(last.error->code, "disk_full");
            // 14,019 bytes written less 4,000 replaced, and the three objects side by side.
            EXPECT_TRUE(last.error->detail.starts_with("not enough free space: "));
            EXPECT_TRUE(last.error->detail.ends_with(" bytes needed, 20000 bytes free"))
                << last.error->detail;
            const auto requests = server.requests();
            // Only the requests made since this case began are searched. Requests for the manifest
            // are expected; one for an object would mean that the space check came too late.
            EXPECT_TRUE(std::none_of(requests.begin() + static_cast<std::ptrdiff_t>(before),
                                     requests.end(),
                                     [](const test::Recorded& r) {
                                         return r.path.find("/objects/") != std::string::npos;
                                     }))
                << "nothing is transferred";
            EXPECT_EQ(test::read(game / "data/a.bin"), std::string(4000, 'x'));
            EXPECT_NE(log().find("sync failed (disk_full)"), std::string::npos);
        }
    }
}

/// A mirror a release behind the others (a CDN still caching the release before the
/// last re-sign) is passed over like one that is down; with nothing current anywhere the
/// run changes nothing, the mark stays, and the installed game stays playable.
TEST_F(RunTest, AMirrorBehindIsPassedOverAndNeverInstalled)
{
    Release current = base_release();
    current.publish(server, "/m", kKey);
    ASSERT_EQ(sync().phase, "ready");
    Release behind = base_release();
    behind.serial = 4;
    behind.files["data/a.bin"] = "old";
    behind.publish(server, "/behind", kKey);
    const std::string state_before = test::read(game / ".ovlauncher/state.json");

    // The outdated mirror stands first, so the run has to refuse its serial 4 against the mark of
    // 5 and go on to the second mirror by itself.
    make_app({server.url("/behind"), server.url("/m")});
    std::vector<std::string> heard;
    RunOptions o = options();
    o.on_mirror_failed = [&](std::string_view mirror, const UpdateError& error) {
        heard.push_back(fmt::format("{} {}", mirror, error.code()));
    };
    const Record ready = sync(false, o);
    ASSERT_EQ(ready.phase, "ready") << (ready.error ? ready.error->detail : "");
    EXPECT_EQ(test::read(game / "data/a.bin"), std::string(5000, 'a'));
    // Comparing the whole list shows that the callback was called once, for the refused mirror
    // only, and not for the one that answered with the current release.
    EXPECT_EQ(heard, std::vector<std::string>{server.url("/behind") + " rollback"});
    EXPECT_NE(log().find("mirror " + server.url("/behind") +
                         " passed over (rollback): the manifest is older than one already installed"),
              std::string::npos)
        << log();
    // A mirror passed over leaves its own line in the log, but the run succeeded, so the line for
    // a failed run must be absent.
    EXPECT_EQ(log().find("sync failed"), std::string::npos) << log();

    // Only the mirror behind answers: nothing is installed from it, and the game stays.
    struct Case {
        const char* what;
        std::vector<std::string> mirrors;
    };
    // The helper server is closed when the lambda returns, leaving an address where nobody
    // answers.
    const std::string gone = [] {
        FixtureServer closed;
        return closed.url("/gone");
    }();
    // The three orders pin down which failure is reported when several mirrors fail: "rollback"
    // has to win over "offline" wherever it stands in the list, since it tells the player that a
    // mirror was reached.
    const Case cases[] = {
        {"the only mirror", {server.url("/behind")}},
        {"before one that is down", {server.url("/behind"), gone}},
        {"after one that is down", {gone, server.url("/behind")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_app(c.mirrors);
        const Record last = sync();
        EXPECT_EQ(last.phase, "error");
        ASSERT_TRUE(last.error);
        EXPECT_EQ(last.error->code, "rollback");
        EXPECT_TRUE(last.can_play) << "an older release blocks updating, never playing";
        EXPECT_TRUE(app->can_play.load());
        EXPECT_EQ(app->settings().max_serial, 5U);
        EXPECT_EQ(load_settings(data.path()).max_serial, 5U);
        EXPECT_EQ(test::read(game / "data/a.bin"), std::string(5000, 'a'));
        // Byte for byte the same: a refused release may not touch even the recorded state.
        EXPECT_EQ(test::read(game / ".ovlauncher/state.json"), state_before);
    }

    // Never installed, nothing to play: the mark alone refuses the release.
    std::filesystem::remove_all(game / ".ovlauncher");
    make_app({server.url("/m")});
    app->with_settings([](Settings& s) { s.max_serial = 9; });
    const Record fresh = sync();
    // With the launcher's folder gone there is no installed serial to compare with. The published
    // serial 5 is refused only because it lies below the mark of 9, and with no state there is
    // nothing to play either.
    EXPECT_EQ(fresh.error ? fresh.error->code : "", "rollback");
    EXPECT_FALSE(fresh.can_play);
    EXPECT_FALSE(std::filesystem::exists(game / ".ovlauncher/state.json"));
}

/// Release information that a mirror keeps serving past its signed expiry is passed over
/// like a refused manifest; with nothing current anywhere, the run changes nothing and
/// the installed game stays playable.
TEST_F(RunTest, ExpiredReleasesArePassedOverAndNeverInstalled)
{
    constexpr std::int64_t kNow = 1'900'000'000;
    // Options with a clock that stands still at the given time. The build time defaults to 30 days
    // before kNow, and a case can replace it; 0 takes the build time out of the decision.
    const auto at = [](std::int64_t clock) {
        RunOptions o;
        o.download.retry_pause = 10ms;
        o.tick = 20ms;
        o.clock = [clock] { return clock; };
        o.built_after = kNow - 30 * 86400;
        return o;
    };
    Release current = base_release();
    current.expires = kNow + 86400;
    current.publish(server, "/m", kKey);
    make_app({server.url("/stale"), server.url("/m")});
    {
        // A stale first mirror costs nothing: the second one's release is installed.
        Release stale = base_release();
        // Nothing is installed yet, so serial 4 is below no mark. What rules this release out is
        // its expiry an hour before the clock.
        stale.serial = 4;
        stale.files["data/a.bin"] = "old";
        stale.expires = kNow - 3600;
        stale.publish(server, "/stale", kKey);
        const Record last = sync(false, at(kNow));
        ASSERT_EQ(last.phase, "ready") << (last.error ? last.error->detail : "");
        EXPECT_EQ(test::read(game / "data/a.bin"), std::string(5000, 'a'));
        // The run records the time it was made. The cases below turn the clock back and are judged
        // against this value.
        EXPECT_EQ(load_state(game.path()).run_at, static_cast<std::uint64_t>(kNow));
    }
    const std::string state_before = test::read(game / ".ovlauncher/state.json");
    const std::string settings_before = test::read(data / "settings.json");

    // Release 6 has expired on the only mirror that answers, the other is out of reach:
    // the player hears that the release information is stale, not that nobody answered.
    Release next = base_release();
    next.serial = 6;
    next.files["data/a.bin"] = std::string(5000, 'N');
    server.status("/stale/manifest.json", 503);
    struct Case {
        const char* what;
        std::int64_t clock;
        std::int64_t expires;
        std::int64_t built_after;
        const char* code;
        const char* detail;
    };
    constexpr std::int64_t kBuilt = kNow - 30 * 86400;
    // A release is measured against the latest of three times: the clock, the build and the last
    // run, here kNow. If it has expired by that measure, the code is "clock" when the clock lies
    // before the build or more than a day before the last run, and "expired" otherwise. In the
    // fifth case the clock reads a day before the expiry, but the last run lies a day after it and
    // the clock is two days behind, so "clock" is reported.
    const Case cases[] = {
        {"a right clock", kNow, kNow - 2 * 86400, kBuilt, "expired",
         "the release information is out of date: it was valid until 2030-03-15T17:46:40Z"},
        // Expired before the launcher was built, to a clock that reads earlier still:
        // the clock cannot be right, and that is what the player can mend.
        {"a clock before the build", kNow - 40 * 86400, kNow - 35 * 86400, kBuilt, "clock",
         "the computer's clock is wrong: it reads 2030-02-05T17:46:40Z"},
        // A clock more than a day before the run that last wrote the state went backwards.
        {"a clock before the last run", kNow - 2 * 86400 - 3600, kNow - 3 * 86400, 0, "clock",
         nullptr},
        {"a clock a little before the last run", kNow - 3600, kNow - 2 * 86400, 0, "expired",
         nullptr},
        // Set back after a run, the clock would make a release current again that had
        // expired since: releases are judged by no earlier time than the last run's.
        {"a clock set back past an expiry since the last run", kNow - 2 * 86400, kNow - 86400, 0,
         "clock", "the computer's clock is wrong: it reads 2030-03-15T17:46:40Z"},
        {"a clock set back a little past an expiry since the last run", kNow - 3600, kNow - 1800,
         0, "expired", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case publishes release 6 again with its own expiry. Since none of them is
        // installed, the serial can stay the same through the loop.
        next.expires = static_cast<std::uint64_t>(c.expires);
        next.publish(server, "/m", kKey);
        RunOptions o = at(c.clock);
        o.built_after = c.built_after;
        const Record last = sync(false, o);
        EXPECT_EQ(last.phase, "error");
        ASSERT_TRUE(last.error);
        EXPECT_EQ(last.error->code, c.code) << last.error->detail;
        // A null detail means that only the code matters in this case.
        if (c.detail != nullptr) {
            EXPECT_EQ(last.error->detail, c.detail);
        }
        EXPECT_TRUE(last.can_play) << "stale information blocks updating, never playing";
        EXPECT_TRUE(app->can_play.load());
        EXPECT_EQ(last.installed, std::optional<std::string>("1.0.5"));
        EXPECT_EQ(test::read(game / "data/a.bin"), std::string(5000, 'a'));
        EXPECT_EQ(test::read(game / ".ovlauncher/state.json"), state_before);
        EXPECT_EQ(test::read(data / "settings.json"), settings_before) << "the mark stays";
        EXPECT_NE(log().find(fmt::format("sync failed ({})", c.code)), std::string::npos);
    }

    // A run with the clock behind installs a current release, but the time it records
    // does not go back with the clock.
    next.expires = kNow + 86400;
    next.publish(server, "/m", kKey);
    ASSERT_EQ(sync(false, at(kNow - 3600)).phase, "ready");
    EXPECT_EQ(test::read(game / "data/a.bin"), std::string(5000, 'N'));
    // The clock read an hour less than at the last run, yet the stored time is still kNow: the
    // later of the two is kept while releases carry an expiry.
    EXPECT_EQ(load_state(game.path()).run_at, static_cast<std::uint64_t>(kNow));
    // A release without an expiry needs no floor, and keeps none: a clock once far
    // ahead must not leave a time behind that every later expiring release falls below.
    next.serial = 7;
    next.expires.reset();
    next.publish(server, "/m", kKey);
    ASSERT_EQ(sync(false, at(kNow - 7200)).phase, "ready");
    // The stored time now follows the clock two hours back, which shows that it was not simply the
    // greater of both values.
    EXPECT_EQ(load_state(game.path()).run_at, static_cast<std::uint64_t>(kNow - 7200));

    // Never installed, nothing to play.
    std::filesystem::remove_all(game / ".ovlauncher");
    next.expires = kNow - 60;
    next.publish(server, "/m", kKey);
    // The expiry lies 60 seconds before the clock and the earlier state is gone, so the clock
    // alone decides and the game is not playable.
    const Record fresh = sync(false, at(kNow));
    EXPECT_EQ(fresh.error ? fresh.error->code : "", "expired") << (fresh.error ? fresh.error->detail : "");
    EXPECT_FALSE(fresh.can_play);
}

/// The next release of `base_release`: one file changed, one added, one the same.
Release next_release()
{
    Release r = base_release();
    r.serial = 6;
    r.client_version = "1.0.6";
    r.files["data/a.bin"] = std::string(5000, 'n');
    r.files["data/c.bin"] = std::string(7000, 'c');
    r.compressed["data/c.bin"] = true;
    r.available_at = 1797760800; // 2026-12-20T10:00:00Z
    // Publishes the release as an announcement beside the current manifest instead of replacing
    // it, so both can be served from one mirror. Tests clear this when the release's day comes.
    r.next = true;
    return r;
}

// Counts object requests from the given position on. The position is the size of the request list
// taken before a run, so it can never lie past the end.
std::size_t object_requests(const FixtureServer& server, std::size_t since)
{
    const auto all = server.requests();
    return static_cast<std::size_t>(std::count_if(
        all.begin() + static_cast<std::ptrdiff_t>(since), all.end(),
        [](const test::Recorded& r) { return r.path.find("/objects/") != std::string::npos; }));
}

/// The names in the pre-download store, sorted; empty when it is missing.
std::vector<std::string> store_names(const std::filesystem::path& game_dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    // The form with an error code turns a missing folder into an empty range instead of an
    // exception. The order in which a folder lists its entries is unspecified, hence the sort
    // below.
    for (const auto& e : std::filesystem::directory_iterator(game_dir / ".ovlauncher" / "predownload", ec)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(RunTest, TheNextReleaseIsFetchedAheadAndItsDayDownloadsNoObject)
{
    base_release().publish(server, "/m", kKey);
    const Release next = next_release();
    next.publish(server, "/m", kKey);
    RunOptions o = options();
    o.predownload = true;

    // Ready first, with the installed release; then the next one's files into the store.
    const Record ready = sync(false, o);
    ASSERT_EQ(ready.phase, "ready");
    EXPECT_TRUE(ready.can_play);
    // run_update returns only after the work ahead has ended as well, so the flag has to be down
    // again by now.
    EXPECT_FALSE(app->predownloading.load());
    const auto ahead = collector->ahead();
    ASSERT_FALSE(ahead.empty());
    EXPECT_NE(ahead.back().find(R"("state":"ready","version":"1.0.6","serial":6,"available_at":"2026-12-20T10:00:00Z")"),
              std::string::npos)
        << ahead.back();
    // Two of the four files: the game program and "data/b.txt" have the same content in both
    // releases and need no place in the store.
    EXPECT_NE(ahead.back().find(R"("done_files":2,"total_files":2)"), std::string::npos) << ahead.back();
    std::vector<std::string> expected = {crypto::sha256_hex(next.files.at("data/a.bin")),
                                         crypto::sha256_hex(next.files.at("data/c.bin"))};
    std::sort(expected.begin(), expected.end());
    // Stored under their hashes and not their paths, so the names say what the content must be,
    // and a part file left over would show up as an extra name.
    EXPECT_EQ(store_names(game.path()), expected);
    // The installed game is untouched, and so is what the launcher knows of it.
    EXPECT_EQ(test::read(game / "data/a.bin"), std::string(5000, 'a'));
    EXPECT_FALSE(std::filesystem::exists(game / "data/c.bin"));
    EXPECT_EQ(load_state(game.path()).serial, 5U);
    EXPECT_EQ(load_settings(data.path()).max_serial, 5U);

    // A second start finds everything at hand and fetches nothing again.
    std::size_t before = server.requests().size();
    ASSERT_EQ(sync(false, o).phase, "ready");
    EXPECT_EQ(object_requests(server, before), 0U);

    // The day: the same release becomes current and the announcement goes.
    Release current = next;
    // The same content becomes the current manifest while the announcement starts to answer 404.
    // The install now has to find both new files in the store.
    current.next = false;
    current.publish(server, "/m", kKey);
    server.status("/m/manifest.next.json", 404);
    before = server.requests().size();
    const Record day = sync(false, o);
    ASSERT_EQ(day.phase, "ready");
    EXPECT_EQ(day.installed, std::optional<std::string>("1.0.6"));
    EXPECT_EQ(object_requests(server, before), 0U) << "every object came from the store";
    // Content taken from the store does not count as bytes to download, so the player sees no
    // transfer on the day.
    EXPECT_EQ(day.total_bytes, 0U);
    for (const auto& [path, content] : current.files) {
        EXPECT_EQ(test::read(game / path), content) << path;
    }
    EXPECT_EQ(load_state(game.path()).serial, 6U);
    EXPECT_FALSE(std::filesystem::exists(game / ".ovlauncher" / "predownload"))
        << "with nothing announced, the store goes";
}

TEST_F(RunTest, AStoreDamagedBehindTheLauncherCostsADownloadNeverAWrongFile)
{
    base_release().publish(server, "/m", kKey);
    const Release next = next_release();
    next.publish(server, "/m", kKey);
    RunOptions o = options();
    o.predownload = true;
    ASSERT_EQ(sync(false, o).phase, "ready");
    const auto stored = game / ".ovlauncher" / "predownload" / crypto::sha256_hex(next.files.at("data/a.bin"));
    ASSERT_TRUE(std::filesystem::exists(stored));
    // Size and name still look right, so only a hash of the content can tell that this is not the
    // announced file.
    test::write(stored, std::string(5000, 'X')); // same size, other bytes

    Release current = next;
    current.next = false;
    current.publish(server, "/m", kKey);
    const std::size_t before = server.requests().size();
    ASSERT_EQ(sync(false, o).phase, "ready");
    // The other stored file is still used. The announcement is still served as well, but its
    // serial 6 is no longer above the installed one, so it adds no request.
    EXPECT_EQ(object_requests(server, before), 1U) << "only the damaged content is fetched";
    EXPECT_EQ(test::read(game / "data/a.bin"), next.files.at("data/a.bin"));
    EXPECT_EQ(test::read(game / "data/c.bin"), next.files.at("data/c.bin"));
}

TEST_F(RunTest, ANextReleaseThatCannotBeHadIsAnErrorRecordAndChangesNothing)
{
    const test::SigningKey stranger = test::SigningKey::from_seed(77);
    // Makes the answer for the announcement from a changed next release, signed with the given
    // key. Nothing is published to the server, so a case alters only the manifest that the
    // launcher reads.
    const auto envelope = [](const std::function<void(Release&)>& change,
                             const test::SigningKey& key) {
        Release r = next_release();
        change(r);
        return test::Route{.body = test::make_envelope(r.manifest(), key)};
    };
    struct Case {
        const char* what;
        test::Route route;
        /// The error code of the "predownload" record; none when nothing is announced.
        const char* code;
        const char* logged;
        /// Whether what the store held stays for a later run.
        bool store_kept;
    };
    // The cases fall into two groups. A refusal or a server error says nothing certain about the
    // next release, so an error record is sent and the stored content stays. A 404, a 410 or a
    // serial not above the installed one means that there is no next release, so no record is sent
    // and the store is cleared.
    const Case cases[] = {
        {"signed with another key", envelope([](Release&) {}, stranger), "signature",
         "is refused (signature)", true},
        {"a path the launcher refuses",
         envelope([](Release& r) { r.files["../outside.bin"] = "x"; }, kKey), "manifest",
         "is refused (manifest)", true},
        {"not an envelope at all", test::Route{.body = "<html>busy</html>"}, "signature",
         "is refused (signature)", true},
        {"expired", envelope([](Release& r) { r.expires = 1000; }, kKey), "expired",
         "is refused: it has expired", true},
        {"a server error", test::Route{.status = 503}, "offline",
         "could not be fetched (offline)", true},
        {"a serial at the installed one's", envelope([](Release& r) { r.serial = 5; }, kKey),
         nullptr, "is not above the installed release's 5", false},
        {"none announced (404)", test::Route{.status = 404}, nullptr, nullptr, false},
        {"an announcement withdrawn (410)", test::Route{.status = 410}, nullptr, nullptr, false},
    };
    const std::string kept = crypto::sha256_hex(next_release().files.at("data/a.bin"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(game.path());
        base_release().publish(server, "/m", kKey);
        next_release().publish(server, "/m", kKey); // its objects are there all the same
        // Has to follow the publishing of the next release, which would otherwise put the good
        // announcement back in this place.
        server.set("/m/manifest.next.json", c.route);
        // What an earlier run stored for the announced release.
        test::write(game / ".ovlauncher" / "predownload" / kept, next_release().files.at("data/a.bin"));
        RunOptions o = options();
        o.predownload = true;
        const std::size_t before = server.requests().size();
        const Record last = sync(false, o);
        EXPECT_EQ(last.phase, "ready");
        EXPECT_TRUE(last.can_play);
        const auto ahead = collector->ahead();
        if (c.code == nullptr) {
            // The message after the arrows is evaluated only when the check fails, that is when
            // the list has an element, so back() is not called on an empty list.
            EXPECT_TRUE(ahead.empty()) << ahead.back();
        } else {
            ASSERT_EQ(ahead.size(), 1U);
            EXPECT_NE(ahead.back().find(R"("state":"error")"), std::string::npos) << ahead.back();
            EXPECT_NE(ahead.back().find(fmt::format(R"("code":"{}")", c.code)), std::string::npos)
                << ahead.back();
        }
        // The stored file holds the next release's content for "data/a.bin", which the current one
        // cannot use, so three downloads are right even though the store is not empty.
        EXPECT_EQ(object_requests(server, before), 3U) << "the installed release's objects only";
        EXPECT_EQ(store_names(game.path()),
                  c.store_kept ? std::vector<std::string>{kept} : std::vector<std::string>{});
        EXPECT_EQ(load_state(game.path()).serial, 5U);
        if (c.logged != nullptr) {
            EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        }
    }
}

TEST_F(RunTest, AFullDiskStopsThePreDownloadNotThePlayer)
{
    base_release().publish(server, "/m", kKey);
    next_release().publish(server, "/m", kKey);
    // The current release is installed first under normal conditions, so the run with little space
    // has nothing left to do but the work ahead.
    ASSERT_EQ(sync().phase, "ready");
    RunOptions o = options();
    o.predownload = true;
    // 3000 bytes do not even hold the changed file of 5000, so the pre-download has to give up
    // before its first object.
    o.free_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(3000); };
    const std::size_t before = server.requests().size();
    const Record last = sync(false, o);
    EXPECT_EQ(last.phase, "ready");
    EXPECT_TRUE(last.can_play);
    EXPECT_TRUE(app->can_play.load());
    const auto ahead = collector->ahead();
    ASSERT_FALSE(ahead.empty());
    EXPECT_NE(ahead.back().find(R"("state":"error")"), std::string::npos) << ahead.back();
    EXPECT_NE(ahead.back().find(R"("code":"disk_full")"), std::string::npos) << ahead.back();
    EXPECT_EQ(object_requests(server, before), 0U);
    EXPECT_NE(log().find("pre-download of release 6 failed (disk_full)"), std::string::npos) << log();
}

TEST_F(RunTest, APreDownloadPausesAndGivesWayToANewRun)
{
    base_release().publish(server, "/m", kKey);
    const Release next = next_release();
    next.publish(server, "/m", kKey);
    // One object of the next release comes slowly, so the pre-download is still going.
    const std::string slow_path = object_url("/m", FileEntry{"", crypto::sha256_hex(next.files.at("data/a.bin")), 5000, std::nullopt});
    // Holding this answer back for 1.5 seconds keeps the pre-download going long enough to be
    // observed, paused and replaced.
    server.set(slow_path, test::Route{.body = next.files.at("data/a.bin"), .delay = 1500ms});
    RunOptions o = options();
    o.predownload = true;
    // Declared before the runner, and so destroyed after it, because the runner sends events to it
    // from the background.
    Collector events;
    UpdateRunner runner(*app, events, o);
    EXPECT_FALSE(runner.pause_sync()) << "nothing to pause yet";
    ASSERT_TRUE(runner.start_sync(false));
    // Polls with an upper limit, so that a pre-download that never starts fails the assertion
    // below instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!app->predownloading.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(app->predownloading.load());
    EXPECT_TRUE(app->can_play.load()) << "the game is playable meanwhile";
    // The run proper is over while files are still fetched for the next release. The window can
    // tell the two apart by these flags.
    EXPECT_FALSE(app->updating.load());
    EXPECT_TRUE(runner.pause_sync());
    EXPECT_TRUE(app->download_limiter().paused());
    EXPECT_TRUE(runner.resume_sync());

    // A new run stops the pre-download (its part files stay) and runs at once.
    ASSERT_TRUE(runner.start_sync(false));
    runner.wait();
    EXPECT_FALSE(app->predownloading.load());
    EXPECT_EQ(events.last().phase, "ready");
    // The replaced pre-download left no trace in the state: the installed release is still the
    // current one.
    EXPECT_EQ(load_state(game.path()).serial, 5U);
}

TEST_F(RunTest, ANewRunDoesNotWaitForTheNextReleasesManifest)
{
    base_release().publish(server, "/m", kKey);
    // The announcement's answer takes far longer than this test waits.
    std::promise<void> asked;
    // The server may call the hook again for a repeated request, and setting a promise twice
    // throws, so only the first call counts.
    std::once_flag once;
    server.set("/m/manifest.next.json",
               test::Route{.body = "never sent", .delay = std::chrono::hours(1), .before = [&] {
                               std::call_once(once, [&] { asked.set_value(); });
                           }});
    RunOptions o = options();
    o.predownload = true;
    Collector events;
    UpdateRunner runner(*app, events, o);
    ASSERT_TRUE(runner.start_sync(false));
    // Waits until the request has really reached the server. Starting the second run earlier might
    // stop the pre-download before it asks and would prove nothing.
    ASSERT_EQ(asked.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(app->can_play.load()) << "the run before it has ended ready";

    // Verify, clicked now: the pre-download's request ends, and the new run starts. The
    // request would give up by itself after 20 s: a bound well under that shows that
    // the stop ended it.
    server.status("/m/manifest.next.json", 404);
    // Runs in its own thread because start_sync may block while it stops the run before it, and
    // only a future lets the test put a time limit on that.
    auto second = std::async(std::launch::async, [&] { return runner.start_sync(true); });
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready)
        << "the new run waits for the previous one's manifest request";
    EXPECT_TRUE(second.get());
    runner.wait();
    EXPECT_EQ(events.last().phase, "ready");
    // The request was cut short on purpose, so the record list for the work ahead stays empty
    // instead of showing an error to a player who only clicked a button.
    EXPECT_TRUE(events.ahead().empty()) << "a stopped request is not a failure to report";
}

TEST_F(RunTest, SecondStartWhileRunningIsBusy)
{
    Release r = base_release();
    r.publish(server, "/m", kKey);
    // Half a second of delay on the manifest keeps the first run in progress while the second
    // start is tried.
    test::Route slow{.body = test::make_envelope(r.manifest(), kKey), .delay = 500ms};
    server.set("/m/manifest.json", slow);
    Collector events;
    UpdateRunner runner(*app, events, options());
    ASSERT_TRUE(runner.start_sync(false));
    // While a run is still checking, the game may not be started, since its files could change
    // under it.
    EXPECT_FALSE(app->can_play.load());
    auto second = runner.start_sync(true);
    ASSERT_FALSE(second);
    // The refusal is a returned value and leaves the running update alone: it still ends ready
    // below.
    EXPECT_EQ(second.error(), UpdateError::busy("already updating"));
    runner.wait();
    EXPECT_EQ(events.last().phase, "ready");
    EXPECT_TRUE(runner.start_sync(false)) << "a finished run lets the next one start";
    runner.wait();
}

TEST(FailureLog, StartsAfreshPast256KiB)
{
    // The limit is 256 * 1024 = 262144 bytes. A log of exactly that size is still added to; one
    // byte more and it begins anew.
    for (const auto& [size, fresh] : std::vector<std::pair<std::size_t, bool>>{{262144, false}, {262145, true}, {300000, true}}) {
        TempDir game;
        test::write(game / ".ovlauncher" / "launcher.log", std::string(size, 'x'));
        log_failed_run(game.path(), UpdateError::network("stalled"));
        const std::string text = test::read(game / ".ovlauncher" / "launcher.log");
        // Cuts out what this call wrote: the text behind the old content when it was kept, or the
        // whole file when it was started afresh.
        const std::string line = text.substr(fresh ? 0 : size);
        EXPECT_EQ(text.size() > size, !fresh) << size;
        EXPECT_NE(line.find(" v1.1.0 sync failed (network): download failed: stalled\n"), std::string::npos) << size;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    }
    // A game folder that cannot hold the log changes nothing.
    TempDir other;
    test::write(other / ".ovlauncher", "not a folder");
    // A file stands where the folder should be. The call has to return quietly, since a log that
    // cannot be written must not turn into a second failure.
    log_failed_run(other.path(), UpdateError::signature());

    // Nor does a log planted as a link to another file: that file is left alone.
    TempDir planted;
    test::write(planted / "victim", "precious");
    std::filesystem::create_directories(planted / ".ovlauncher");
    // Creating links can be forbidden on some systems; then the check is left out and the test
    // still passes.
    if (test::try_symlink(planted / "victim", planted / ".ovlauncher" / "launcher.log")) {
        log_failed_run(planted.path(), UpdateError::signature());
        EXPECT_EQ(test::read(planted / "victim"), "precious");
    }
}

// The arguments are the previous rate, the bytes since the last tick and the seconds that passed.
// A sample of 1,000,000 bytes in 0.1 s is 10,000,000 bytes per second.
TEST(Ticker, RateSmoothing)
{
    EXPECT_EQ(next_rate(0, 0, 0.1), 0);
    EXPECT_DOUBLE_EQ(next_rate(0, 1000000, 0.1), 10000000) << "the first non-zero sample is taken whole";
    // An empty sample after 10,000,000 gives 8,500,000, so the old rate weighs 0.85 and the new
    // sample 0.15. A short gap thus lowers the display gently instead of dropping it to zero.
    EXPECT_DOUBLE_EQ(next_rate(10000000, 0, 0.1), 8500000);
    EXPECT_EQ(next_rate(5, 100, 0), 5) << "no time, no sample";
    double rate = 0;
    // Ten idle ticks come before fifty steady ones. Because the rate is still zero at the eleventh
    // tick, that sample is taken whole and the rate does not have to creep up from zero.
    for (int i = 0; i < 60; ++i) {
        rate = next_rate(i == 0 ? 0 : rate, i < 10 ? 0 : 1000000, 0.1);
    }
    EXPECT_NEAR(rate, 10000000, 1000);
    // Converting a negative, undefined or too large double to an integer is undefined behaviour in
    // C++, so these values are clamped first: below zero and NaN give 0, too large gives the
    // maximum, and fractions are cut off, so 12.9 becomes 12.
    EXPECT_EQ(rate_to_u64(-3), 0U);
    EXPECT_EQ(rate_to_u64(std::nan("")), 0U);
    EXPECT_EQ(rate_to_u64(1e30), UINT64_MAX);
    EXPECT_EQ(rate_to_u64(12.9), 12U);
}

/// The launcher replaces a copy of itself; the test program is never touched.
class SelfUpdateTest : public RunTest {
protected:
    void SetUp() override
    {
        // The base class has to build the App first; the launcher's program is kept in a folder of
        // its own, apart from the game and the settings.
        RunTest::SetUp();
        exe = launcher_dir.path() / "orvane-launcher";
        test::write(exe, "old build");
        std::filesystem::permissions(exe, std::filesystem::perms(0755));
    }

    // Does by hand what sync does, because after a swap the updating flag stays up and the run may
    // end without a final record, both of which sync does not expect.
    Record sync_with_self_update(std::optional<std::pair<std::string, std::string>> launcher)
    {
        Release r = base_release();
        r.launcher = std::move(launcher);
        r.publish(server, "/m", kKey);
        RunOptions o = options();
        // The restart is only counted here. In this test the hook returns, so the run has to end
        // by itself afterwards without going on to the game files.
        o.self_update = SelfUpdateHooks{exe, [this] { restarts++; }};
        collector = std::make_unique<Collector>();
        app->updating = true;
        run_update(*app, *collector, o, false);
        return collector->records().empty() ? Record{} : collector->last();
    }

    TempDir launcher_dir;
    std::filesystem::path exe;
    int restarts = 0;
};

TEST_F(SelfUpdateTest, NewerBuildIsSwappedInAndRestarts)
{
    const Record last = sync_with_self_update(std::pair{"1.2", "new build"});
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(test::read(exe), "new build");
    // The replaced program is kept beside the new one under this name, which also shows that it
    // was moved away and not overwritten.
    EXPECT_EQ(test::read(launcher_dir / "orvane-launcher.exe.old"), "old build");
    EXPECT_FALSE(std::filesystem::exists(launcher_dir / ".ovlauncher-self"));
    EXPECT_TRUE(test::can_execute(exe)) << "the new build must be runnable";
    EXPECT_NE(last.phase, "ready") << "a restart sends no final record";
    EXPECT_TRUE(app->updating.load()) << "the process is replaced; nothing clears the flag";
    EXPECT_FALSE(std::filesystem::exists(game / "game.exe")) << "the game waits for the new launcher";
}

// Two conditions have to hold for a swap: a higher version and different content. The first call
// offers new bytes under the running version 1.1.0, the second a higher version whose bytes are
// those already in place. Without the content check the second would restart again after every
// start.
TEST_F(SelfUpdateTest, NoSwapForTheSameVersionOrTheSameFile)
{
    EXPECT_EQ(sync_with_self_update(std::pair{"1.1.0", "newer bytes"}).phase, "ready");
    EXPECT_EQ(sync_with_self_update(std::pair{"1.2", "old build"}).phase, "ready") << "the running file is that build";
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(test::read(exe), "old build");
}

TEST_F(SelfUpdateTest, CorruptBuildLeavesTheLauncherAlone)
{
    Release r = base_release();
    r.launcher = std::pair{"2.0.0-beta", "new build"};
    r.publish(server, "/m", kKey);
    // Replaces the published object with other bytes of the same length, nine, so a check of the
    // size would not notice and only the hash can.
    server.serve(object_url("/m", FileEntry{"", crypto::sha256_hex("new build"), 9, std::nullopt}), "bad build");
    RunOptions o = options();
    o.self_update = SelfUpdateHooks{exe, [this] { restarts++; }};
    collector = std::make_unique<Collector>();
    app->updating = true;
    run_update(*app, *collector, o, false);
    const Record last = collector->last();
    EXPECT_EQ(last.phase, "error");
    ASSERT_TRUE(last.error);
    EXPECT_EQ(last.error->code, "corrupt");
    EXPECT_EQ(last.error->detail, "a file did not match its hash: launcher");
    // The download is verified before the program is touched, so a bad build fails while the old
    // one is still in its place.
    EXPECT_EQ(test::read(exe), "old build");
    EXPECT_EQ(restarts, 0);
}

TEST_F(SelfUpdateTest, FailedSwapLeavesTheOldBuildRunnableInPlace)
{
    // The last step fails: the verified build is gone when it should take the name.
    detail::self_update_before_swap_in = [](const std::filesystem::path& ok) { std::filesystem::remove(ok); };
    const Record last = sync_with_self_update(std::pair{"1.2", "new build"});
    // The hook is a global, so it is taken back before the first assertion: a failing ASSERT
    // leaves the test at once, and later tests would then lose their new build as well.
    detail::self_update_before_swap_in = nullptr;
    EXPECT_EQ(last.phase, "error");
    ASSERT_TRUE(last.error);
    EXPECT_EQ(last.error->code, "io");
    // By the time the hook runs the swap is at its last step, so the old program has to stand
    // under its usual name with its rights intact in spite of the failure.
    EXPECT_EQ(test::read(exe), "old build");
    EXPECT_TRUE(test::can_execute(exe)) << "a player's shortcut must still start a launcher";
    EXPECT_EQ(restarts, 0);
}

} // namespace
} // namespace orvane
