#include "update/placement.hpp"

#include "base/crypto.hpp"
#include "base/gzip.hpp"
#include "platform/executable_swap.hpp"
#include "platform/fs.hpp"
#include "support/file_hold.hpp"
#include "support/temp_dir.hpp"
#include "update/scan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using test::TempDir;

std::string gzip(std::string_view data) { return gzip::compress(data); }

FileEntry entry_for(std::string path, std::string_view content, std::optional<std::uint64_t> gz = std::nullopt)
{
    return FileEntry{std::move(path), crypto::sha256_hex(content), content.size(), gz};
}

TEST(Placement, NamesInTheStagingFolderAndOnTheMirror)
{
    FileEntry plain{"a", std::string(64, 'c'), 5, std::nullopt};
    FileEntry packed{"b", "ab" + std::string(62, '0'), 5, 3};
    EXPECT_EQ(object_url("http://127.0.0.1:9/v2", plain), "http://127.0.0.1:9/v2/objects/cc/" + plain.sha256);
    EXPECT_EQ(object_url("http://m", packed), "http://m/objects/ab/" + packed.sha256 + ".gz");
    EXPECT_EQ(part_file_name(plain), plain.sha256 + ".part");
    EXPECT_EQ(part_file_name(packed), packed.sha256 + ".gz.part");
    EXPECT_EQ(with_last_extension("/t/h.gz.part", "ok"), "/t/h.gz.ok");
    EXPECT_EQ(with_last_extension("/t/h.ok", "copy3"), "/t/h.copy3");
    EXPECT_EQ(transfer_length(plain), 5U);
    EXPECT_EQ(transfer_length(packed), 3U);
}

TEST(FinishObject, VerifiesPlainAndCompressedObjects)
{
    TempDir dir;
    const std::string content(3 * 1024 * 1024 + 5, 'z');
    const std::string packed = gzip(content);
    const FileEntry plain = entry_for("data/plain.bin", content);
    const FileEntry compressed = entry_for("data/packed.bin", content, packed.size());

    test::write(dir / part_file_name(plain), content);
    auto ok = finish_object(dir / part_file_name(plain), plain);
    ASSERT_TRUE(ok) << ok.error().detail();
    EXPECT_EQ(*ok, dir / (plain.sha256 + ".ok"));
    EXPECT_EQ(test::read(*ok), content);
    EXPECT_FALSE(std::filesystem::exists(dir / part_file_name(plain)));

    test::write(dir / part_file_name(compressed), packed);
    auto unpacked = finish_object(dir / part_file_name(compressed), compressed);
    ASSERT_TRUE(unpacked) << unpacked.error().detail();
    EXPECT_EQ(*unpacked, dir / (compressed.sha256 + ".gz.ok"));
    EXPECT_EQ(test::read(*unpacked), content);
}

TEST(FinishObject, RefusesWrongContentAndCleansUp)
{
    TempDir dir;
    const FileEntry entry = entry_for("data/a.bin", "expected");
    const std::pair<std::string, std::string> rows[] = {
        {"expecte", "a file did not match its hash: data/a.bin"},   // short
        {"expectex", "a file did not match its hash: data/a.bin"},  // same size, other bytes
        {"expected!", "a file did not match its hash: data/a.bin"}, // longer
    };
    for (const auto& [content, detail] : rows) {
        test::write(dir / part_file_name(entry), content);
        auto result = finish_object(dir / part_file_name(entry), entry);
        ASSERT_FALSE(result) << content;
        EXPECT_EQ(result.error().detail(), detail);
        EXPECT_FALSE(std::filesystem::exists(dir / part_file_name(entry)));
        EXPECT_FALSE(std::filesystem::exists(dir / (entry.sha256 + ".ok")));
    }

    std::string damaged = gzip("expected");
    damaged[damaged.size() / 2] ^= 0x55;
    const FileEntry packed = entry_for("data/p.bin", "expected", damaged.size());
    test::write(dir / part_file_name(packed), damaged);
    auto result = finish_object(dir / part_file_name(packed), packed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "corrupt");
    EXPECT_EQ(result.error().payload().rfind("data/p.bin: ", 0), 0U) << result.error().payload();

    // A stream that inflates to one byte more than the manifest says: a small file is
    // read through a block of its own size, and the byte beyond it is still noticed.
    const std::string longer = gzip("expected!");
    const FileEntry small = entry_for("data/s.bin", "expected", longer.size());
    test::write(dir / part_file_name(small), longer);
    result = finish_object(dir / part_file_name(small), small);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail(), "a file did not match its hash: data/s.bin");
    EXPECT_FALSE(std::filesystem::exists(dir / (small.sha256 + ".gz.ok")));
}

TEST(PlaceFile, CopiesForAllButTheLastDestination)
{
    TempDir dir;
    const FileEntry entry = entry_for("a/one.bin", "shared");
    const auto ok = dir / ".ovlauncher" / "tmp" / (entry.sha256 + ".ok");
    test::write(ok, "shared");
    test::write(dir / "c" / "three.bin", "old content");
    const std::filesystem::path destinations[] = {dir / "a" / "one.bin", dir / "b" / "deep" / "two.bin",
                                                  dir / "c" / "three.bin"};
    for (std::size_t n = 0; n < 3; ++n) {
        auto known = place_file(ok, destinations[n], entry, n, n == 2);
        ASSERT_TRUE(known) << known.error().detail();
        EXPECT_EQ(known->sha256, entry.sha256);
        EXPECT_EQ(known->size, 6U);
        EXPECT_EQ(known->mtime, platform::file_info(destinations[n])->mtime_ns);
        EXPECT_EQ(test::read(destinations[n]), "shared");
        EXPECT_FALSE(std::filesystem::exists(with_last_extension(ok, "copy" + std::to_string(n))));
    }
    EXPECT_FALSE(std::filesystem::exists(ok)) << "the last destination takes the ok file itself";
}

TEST(InstallFile, OtherFailuresAreIoErrors)
{
    TempDir dir;
    const FileEntry entry = entry_for("x", "new");
    test::write(dir / "src", "new");
    test::write(dir / "dest" / "inside", "a folder stands where the file goes");
    auto result = install_file(dir / "src", dir / "dest", entry, RenameRetry{1, std::chrono::milliseconds(1)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "io");
    EXPECT_FALSE(std::filesystem::exists(dir / "src"));
}

/// Writes `content` to `path` through the platform layer, which reaches paths of any
/// length on every system (the test's own helpers do not on Windows).
void put(const std::filesystem::path& path, std::string_view content)
{
    ASSERT_TRUE(platform::create_dirs(path.parent_path()));
    ASSERT_TRUE(platform::write_file(path, content));
}

/// A game folder inside `dir` and a manifest path below it whose file's whole path, as
/// this system spells it, is `total` characters long; the manifest path keeps within
/// the manifest's limit and the game folder's name makes up the rest.
std::pair<std::filesystem::path, std::string> game_and_path(const TempDir& dir, std::size_t total)
{
    const std::size_t base = dir.path().native().size() + 1; // the separator after it
    const std::size_t path_length = std::min<std::size_t>(200, total - base - 6);
    const std::size_t folder_length = total - base - 1 - path_length;
    const std::filesystem::path game = dir / std::string(folder_length, 'g');
    std::string path;
    while (path.size() < path_length) {
        if (!path.empty()) {
            path += '/';
        }
        path += std::string(std::min<std::size_t>(60, path_length - path.size()), 'd');
    }
    path.back() = 'f'; // never a separator at the end, nor a lone "." segment
    return {game, path};
}

/// Paths around the limits Windows places without the extended form (248 for a folder,
/// 260 for a file) and beyond them: a file installs, scans, is replaced, serves as the
/// launcher in a swap and is cleared as a leftover, on every system alike.
TEST(Placement, PathsOfEveryLengthInstallScanReplaceSwapAndClear)
{
    for (const std::size_t total : {247U, 248U, 259U, 260U, 300U}) {
        SCOPED_TRACE(total);
        TempDir dir;
        const auto [game, path] = game_and_path(dir, total);
        const std::filesystem::path file = game / platform::path_from_utf8(path);
        ASSERT_EQ(file.native().size(), total);
        const std::filesystem::path staging = dir / "staging";

        const FileEntry first = entry_for(path, "first");
        put(staging / "first.ok", "first");
        auto installed = install_file(staging / "first.ok", file, first);
        ASSERT_TRUE(installed) << installed.error().detail();

        LocalState state;
        state.files[path] = *installed;
        ProgressState progress;
        auto scanned = scan_files({first}, state, game, true, progress);
        ASSERT_TRUE(scanned) << scanned.error().detail();
        EXPECT_TRUE(scanned->fetch.empty()) << "the installed file is found and matches";

        const FileEntry second = entry_for(path, "second");
        put(staging / "second.ok", "second");
        auto replaced = install_file(staging / "second.ok", file, second);
        ASSERT_TRUE(replaced) << replaced.error().detail();
        EXPECT_EQ(*platform::read_file(file), "second");

        put(staging / "build", "new build");
        std::filesystem::path previous = file;
        previous += ".old";
        ASSERT_TRUE(platform::swap_in_new_build(file, staging / "build", previous));
        EXPECT_EQ(*platform::read_file(file), "new build");
        EXPECT_EQ(*platform::read_file(previous), "second");
        ASSERT_TRUE(platform::remove_file(previous));

        // The next release makes the file a folder: the file is a leftover and goes.
        const FileEntry inner = entry_for(path + "/x", "inner");
        const std::vector<FileEntry> release{inner};
        const Leftovers leftovers({path}, release);
        const PlacementContext context{game, &leftovers, {}};
        put(staging / "inner.ok", "inner");
        auto cleared = install_file(staging / "inner.ok", file / "x", inner, {}, &context);
        ASSERT_TRUE(cleared) << cleared.error().detail();
        EXPECT_EQ(*platform::read_file(file / "x"), "inner");

        // And back: the folder with the leftover inside gives way to a file again.
        const std::vector<FileEntry> back{second};
        const Leftovers folder_leftovers({path + "/x"}, back);
        const PlacementContext back_context{game, &folder_leftovers, {}};
        put(staging / "again.ok", "second");
        auto again = install_file(staging / "again.ok", file, second, {}, &back_context);
        ASSERT_TRUE(again) << again.error().detail();
        EXPECT_EQ(*platform::read_file(file), "second");

        // The test's own clean-up cannot reach such paths on Windows.
        ASSERT_TRUE(platform::remove_tree(game));
    }
}

/// A file the game keeps open for good is never replaced on Windows: after the wait the
/// run says the game is running, and neither file is lost. Linux replaces it.
TEST(InstallFile, AFileHeldForGoodEndsAsGameRunningAndLosesNothing)
{
    TempDir dir;
    const FileEntry entry = entry_for("bin/game.exe", "new");
    test::write(dir / "staging" / "game.exe.ok", "new");
    test::write(dir / "game" / "bin" / "game.exe", "old");
    test::FileHold game(dir / "game" / "bin" / "game.exe");
    auto result = install_file(dir / "staging" / "game.exe.ok", dir / "game" / "bin" / "game.exe", entry);
    if (test::holding_blocks_changes()) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), UpdateError::game_running("bin/game.exe"));
        EXPECT_EQ(test::read(dir / "game" / "bin" / "game.exe"), "old");
        EXPECT_FALSE(std::filesystem::exists(dir / "staging" / "game.exe.ok"))
            << "the staged file goes; the next run fetches it again";
    } else {
        ASSERT_TRUE(result) << result.error().detail();
        EXPECT_EQ(test::read(dir / "game" / "bin" / "game.exe"), "new");
    }
}

TEST(InstallFile, AReadOnlyGameFileIsReplaced)
{
    TempDir dir;
    const FileEntry entry = entry_for("data/a.pak", "new");
    test::write(dir / "a.ok", "new");
    test::write(dir / "game" / "data" / "a.pak", "old");
    test::make_read_only(dir / "game" / "data" / "a.pak");
    auto result = install_file(dir / "a.ok", dir / "game" / "data" / "a.pak", entry);
    ASSERT_TRUE(result) << result.error().detail();
    EXPECT_EQ(test::read(dir / "game" / "data" / "a.pak"), "new");
}

/// A release turns the file "Data" into the folder "data/". On Windows the two names are
/// one file, which the last release installed: it is a leftover and goes. On Linux they
/// are two, and the folder simply comes beside the file.
TEST(InstallFile, AFileBecomingAFolderInAnotherCaseInstalls)
{
    TempDir dir;
    const FileEntry entry = entry_for("data/inner.txt", "inner");
    const std::vector<FileEntry> release{entry};
    const Leftovers leftovers({"Data"}, release);
    const PlacementContext context{dir / "game", &leftovers, {}};
    test::write(dir / "game" / "Data", "old file");
    test::write(dir / "inner.ok", "inner");
    auto result = install_file(dir / "inner.ok", dir / "game" / "data" / "inner.txt", entry, {}, &context);
    ASSERT_TRUE(result) << result.error().detail();
    EXPECT_EQ(test::read(dir / "game" / "data" / "inner.txt"), "inner");
    EXPECT_EQ(std::filesystem::is_regular_file(dir / "game" / "Data"), !test::names_ignore_case());
    EXPECT_EQ(leftovers.contains("DATA"), test::names_ignore_case());
}

/// Release 7 turns the file "mods" back into a folder of many files, placed at once. Every
/// placement finds the leftover file in its way; one removes it and makes the folder, and
/// the others must take that folder as the way on, not as an error.
TEST(InstallFile, ManyFilesOfAFolderThatWasAFileInstallAtOnce)
{
    TempDir dir;
    constexpr int kFiles = 8;
    std::vector<FileEntry> release;
    for (int i = 0; i < kFiles; ++i) {
        release.push_back(entry_for(fmt::format("mods/deep{}/f{}.pak", i % 2, i), fmt::format("pak {}", i)));
    }
    const Leftovers leftovers({"mods"}, release);
    const PlacementContext context{dir / "game", &leftovers, {}};
    for (int round = 0; round < 60; ++round) {
        std::filesystem::remove_all(dir / "game");
        test::write(dir / "game" / "mods", "a file in release 6");
        std::vector<std::optional<UpdateError>> errors(kFiles);
        std::vector<std::thread> placements;
        std::latch start(kFiles);
        for (int i = 0; i < kFiles; ++i) {
            const auto source = dir / fmt::format("{}.ok", i);
            test::write(source, fmt::format("pak {}", i));
            placements.emplace_back([&, i, source] {
                start.arrive_and_wait();
                auto placed = install_file(source, dir / "game" / release[i].path, release[i], {}, &context);
                if (!placed) {
                    errors[i] = placed.error();
                }
            });
        }
        for (auto& placement : placements) {
            placement.join();
        }
        for (int i = 0; i < kFiles; ++i) {
            ASSERT_FALSE(errors[i]) << "round " << round << ": " << errors[i]->detail();
            EXPECT_EQ(test::read(dir / "game" / release[i].path), fmt::format("pak {}", i));
        }
    }
}

} // namespace
} // namespace orvane
