/*
 * Runs the scan over a real folder on disk: an Installation starts with its files, its list and
 * its cache in agreement, a test disturbs one or more of them, and the scan's result is compared
 * with what should follow. Three outputs matter: the fetch list, the new state and the same_files
 * flag. The scan hands back its new state and leaves install.cache alone, so a test that wants a
 * second scan to build on the first has to copy the state over itself. The worker-count rule and
 * the file hashing beneath the scan are tested on their own at the end.
 */
#include "update/scan.hpp"

#include "base/crypto.hpp"
#include "platform/fs.hpp"
#include "support/file_stamp.hpp"
#include "support/temp_dir.hpp"
#include "unit/update/installation.hpp"

#include <gtest/gtest.h>
#include <stdexcept>

namespace orvane {
namespace {

using test::Installation;
using test::TempDir;

// Sorted, so that expectations do not depend on the order in which the scan lists files.
// Duplicates are kept, so a file listed twice would fail the comparison.
std::vector<std::string> paths(const std::vector<FileEntry>& entries)
{
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(e.path);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Scan, VerifyHashesEverythingAndFindsSilentChanges)
{
    Installation install;
    install.rewrite_keeping_time("data/sub/b.bin", "BEE");
    auto routine = install.scan(false);
    ASSERT_TRUE(routine);
    EXPECT_TRUE(routine->fetch.empty()) << "same size and time: an ordinary scan trusts the cache";

    auto verifying = install.scan(true);
    ASSERT_TRUE(verifying);
    EXPECT_EQ(paths(verifying->fetch), std::vector<std::string>{"data/sub/b.bin"});
    // The new state records the hash of what is on disk, not the one the list asks for.
    EXPECT_EQ(verifying->state.files.at("data/sub/b.bin").sha256, crypto::sha256_hex("BEE"));
}

// A changed time alone makes the cached record unusable. The file is hashed, found to match the
// list, and recorded with its new time, so nothing is fetched.
TEST(Scan, TouchedFileIsHashedOnceThenTrusted)
{
    Installation install;
    // The time ends in 700 ns, so the equality below fails if a step rounds it to microseconds or
    // coarser.
    test::set_mtime_ns(install / "game.exe", 1600000000000000700ULL);
    auto first = install.scan(false);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->fetch.empty());
    EXPECT_EQ(first->state.files.at("game.exe").mtime, 1600000000000000700ULL);

    // The refreshed cache now carries a wrong hash on purpose: the next ordinary scan
    // must believe it, which shows it did not hash the file again.
    install.cache = first->state;
    install.cache.files["game.exe"].sha256 = std::string(64, '0');
    auto second = install.scan(false);
    ASSERT_TRUE(second);
    EXPECT_EQ(paths(second->fetch), std::vector<std::string>{"game.exe"});
}

// Four ways for a listed file to need fetching: absent, wrong length, a folder in its place, and a
// path that leads out of the game folder.
TEST(Scan, MissingShortAndMisplacedFiles)
{
    Installation install;
    install.add("gone.bin", "x");
    std::filesystem::remove(install / "gone.bin");
    test::write(install / "data/a.bin", std::string(2999, 'a'));
    std::filesystem::remove(install / "data/sub/b.bin");
    // The file has to be removed first, since a folder cannot be created over it. A folder at a
    // listed path then counts as a missing file.
    std::filesystem::create_directory(install / "data/sub/b.bin");
    install.files.push_back(FileEntry{"../outside", std::string(64, '0'), 0, std::nullopt});

    auto result = install.scan(false);
    ASSERT_TRUE(result);
    EXPECT_EQ(paths(result->fetch),
              (std::vector<std::string>{"../outside", "data/a.bin", "data/sub/b.bin", "gone.bin"}));
    // The short file is recorded with its real size and the empty hash; missing ones
    // are not recorded at all.
    EXPECT_EQ(result->state.files.at("data/a.bin").size, 2999U);
    EXPECT_EQ(result->state.files.at("data/a.bin").sha256, "");
    EXPECT_FALSE(result->state.files.contains("gone.bin"));
    EXPECT_FALSE(result->state.files.contains("data/sub/b.bin"));
    EXPECT_FALSE(result->state.files.contains("../outside"));
}

TEST(Scan, CacheLookupsAreCaseSensitiveAndUnlistedEntriesDrop)
{
    Installation install;
    // A copy, because the erase on the next line would leave a reference dangling.
    const Known right = install.cache.files.at("game.exe");
    install.cache.files.erase("game.exe");
    // Size and time are right and only the hash is wrong. A lookup that ignored case would accept
    // this record for game.exe, see the wrong hash and fetch the file.
    install.cache.files["GAME.EXE"] = Known{right.size, right.mtime, std::string(64, '0')};
    install.cache.files["old/removed.bin"] = Known{1, 1, std::string(64, '1')};
    install.cache.serial = 7;
    install.cache.game_exe = "game.exe";

    auto result = install.scan(false);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->fetch.empty()) << "the differently cased entry must not be trusted";
    EXPECT_EQ(result->state.files.at("game.exe"), right);
    EXPECT_FALSE(result->state.files.contains("GAME.EXE"));
    EXPECT_FALSE(result->state.files.contains("old/removed.bin"));
    // Serial and game_exe pass through the scan unchanged; only the file records are rebuilt.
    EXPECT_EQ(result->state.serial, 7U);
    EXPECT_EQ(result->state.game_exe, std::optional<std::string>("game.exe"));
}

/// `same_files` is what lets a run skip rewriting state.json, so it has to agree with
/// comparing the maps in every case, on both kinds of scan.
TEST(Scan, SameFilesHoldsOnlyWhenTheMapComesBackUnchanged)
{
    struct Case {
        const char* name;
        void (*change)(Installation&);
        bool same;
    };
    const Case cases[] = {
        {"nothing changed", [](Installation&) {}, true},
        {"file touched", [](Installation& i) {
             test::set_mtime_ns(i / "game.exe", 1600000000000000700ULL);
         }, false},
        {"record of an unlisted file", [](Installation& i) { i.cache.files["old.bin"] = Known{1, 1, "x"}; }, false},
        {"listed file without a record", [](Installation& i) { i.cache.files.erase("data/a.bin"); }, false},
        {"recorded file gone", [](Installation& i) { std::filesystem::remove(i / "data/a.bin"); }, false},
        {"file gone that had no record", [](Installation& i) {
             // The file now has to be fetched, yet neither the old map nor the new one holds it.
             // The flag speaks of the records alone, not of whether the installation is complete.
             std::filesystem::remove(i / "data/a.bin");
             i.cache.files.erase("data/a.bin");
         }, true},
        {"file cut short", [](Installation& i) { test::write(i / "data/a.bin", "a"); }, false},
    };
    for (const Case& c : cases) {
        for (const bool verify : {false, true}) {
            // Built anew for each case and kind of scan, so no change leaks into the next round.
            Installation install;
            c.change(install);
            auto result = install.scan(verify);
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(result->same_files, c.same) << c.name << (verify ? ", verifying" : "");
            EXPECT_EQ(result->same_files, result->state.files == install.cache.files) << c.name;
        }
    }

    // Only hashing sees a silent change; the record it makes differs from the cache.
    Installation install;
    install.rewrite_keeping_time("data/sub/b.bin", "BEE");
    EXPECT_TRUE(install.scan(false)->same_files);
    EXPECT_FALSE(install.scan(true)->same_files);
}

TEST(Scan, EmptyCacheHashesEveryPresentFile)
{
    Installation install;
    // Taken before the clear. The full comparison shows that sizes, times and hashes can all be
    // rebuilt from disk.
    const auto expected = install.cache.files;
    install.cache.files.clear();
    auto result = install.scan(false, 0);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->fetch.empty());
    EXPECT_EQ(result->state.files, expected);
}

TEST(Scan, CountsFilesButNoBytes)
{
    Installation install;
    ProgressState progress;
    // Starting from 5 and 9 shows that the scan resets the byte counters to zero; counters that
    // began at zero would prove nothing.
    progress.done_bytes = 5;
    progress.total_bytes = 9;
    ASSERT_TRUE(scan_files(install.files, install.cache, install.path(), true, progress, 3));
    EXPECT_EQ(progress.total_files.load(), install.files.size());
    EXPECT_EQ(progress.done_files.load(), install.files.size());
    EXPECT_EQ(progress.done_bytes.load(), 0U);
    EXPECT_EQ(progress.total_bytes.load(), 0U);
}

// An exception that leaves a thread's function ends the process through std::terminate, so the
// scan has to catch it in the worker and return it as an error carrying the exception's text.
TEST(Scan, WorkerFaultFailsTheScanInsteadOfTheProcess)
{
    Installation install;
    detail::scan_before_examine = [](std::size_t index) {
        if (index == 2) {
            throw std::logic_error("outcome list out of step");
        }
    };
    auto result = install.scan(false, 4);
    // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
    // throwing hook set for later tests.
    detail::scan_before_examine = nullptr;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "invalid");
    EXPECT_EQ(result.error().detail(), "outcome list out of step");
}

// One worker per processor, at most 8: 9 processors give 8 workers. Zero, which the standard
// library reports when the count is unknown, gives 4.
TEST(Scan, WorkerCountRule)
{
    const std::pair<unsigned, unsigned> rows[] = {{0, 4}, {1, 1}, {2, 2}, {8, 8}, {9, 8}, {32, 8}};
    for (const auto& [processors, workers] : rows) {
        EXPECT_EQ(scan_worker_count(processors), workers) << processors;
    }
}

TEST(HashFile, StreamsLargeFilesAndReportsErrors)
{
    TempDir dir;
    // 3145745 bytes: the odd 17 leave a partial last block for power-of-two buffer sizes.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The pattern repeats every 251 bytes, a prime, so power-of-two blocks read twice or out
        // of order would change the hash.
        big[i] = static_cast<char>(i * 31 % 251);
    }
    test::write(dir / "big", big);
    EXPECT_EQ(hash_file(dir / "big"), crypto::sha256_hex(big));
    EXPECT_TRUE(platform::is_missing(hash_file(dir / "missing").error().number));
    EXPECT_FALSE(hash_file(dir.path())) << "a folder is not a file to hash";
}

} // namespace
} // namespace orvane
