#include "platform/executable_swap.hpp"
#include "platform/fs.hpp"

#include "support/file_hold.hpp"
#include "support/host.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

using test::TempDir;

TEST(Fs, ReplaceFileSwapsContentAndLeavesNoTemp)
{
    TempDir dir;
    test::write(dir / "target", "old");
    for (auto durability : {Durability::buffered, Durability::flushed}) {
        ASSERT_TRUE(replace_file(dir / "target", dir / "target.tmp", "new", durability));
        EXPECT_EQ(test::read(dir / "target"), "new");
        EXPECT_FALSE(std::filesystem::exists(dir / "target.tmp"));
    }
}

TEST(Fs, FolderAndCopyOperations)
{
    TempDir dir;
    ASSERT_TRUE(create_dirs(dir / "a" / "b" / "c"));
    ASSERT_TRUE(create_dirs(dir / "a" / "b" / "c"));
    test::write(dir / "a" / "b" / "c" / "f", "data");
    ASSERT_TRUE(copy_over(dir / "a" / "b" / "c" / "f", dir / "copy"));
    EXPECT_EQ(test::read(dir / "copy"), "data");
    ASSERT_TRUE(append_file(dir / "copy", "+more"));
    EXPECT_EQ(*read_file(dir / "copy"), "data+more");
    ASSERT_TRUE(rename_replace(dir / "copy", dir / "a" / "moved"));
    EXPECT_FALSE(std::filesystem::exists(dir / "copy"));
    ASSERT_TRUE(remove_tree(dir / "a"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_TRUE(remove_tree(dir / "a"));
    EXPECT_FALSE(remove_file(dir / "a"));
    // A path through a regular file cannot become a folder.
    test::write(dir / "file", "");
    EXPECT_FALSE(create_dirs(dir / "file" / "sub"));
}

TEST(Fs, ReadsLargeFilesWhole)
{
    TempDir dir;
    std::string big(300000, 'x');
    big[299999] = 'y';
    test::write(dir / "big", big);
    EXPECT_EQ(*read_file(dir / "big"), big);
}

/// Mappings carry large files through the patch decoder: written through one, a file
/// reads back through another, and empty files map to nothing.
TEST(Fs, MappedFilesWriteAndReadWholeFiles)
{
    TempDir dir;
    auto out = MappedFile::create(dir / "made", 300000);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->writable().size(), 300000U);
    std::fill(out->writable().begin(), out->writable().end(), std::byte{'m'});
    out->writable()[299999] = std::byte{'z'};
    ASSERT_TRUE(out->flush_to_device());
    ASSERT_TRUE(out->close());
    EXPECT_EQ(test::read(dir / "made"), std::string(299999, 'm') + "z");

    auto in = MappedFile::open_read(dir / "made");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->bytes().size(), 300000U);
    EXPECT_TRUE(in->writable().empty()) << "a mapping for reading cannot be written";

    test::write(dir / "empty", "");
    auto empty = MappedFile::open_read(dir / "empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->bytes().empty());

    auto missing = MappedFile::open_read(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_missing(missing.error().number));
}

/// A virus scanner, the search indexer or cloud sync opens a file just written for a
/// moment. Every step of an update that renames, opens or deletes such a file waits for
/// it; on Linux, where an open file blocks nothing, each step simply succeeds.
TEST(Fs, FilesHeldForAMomentAreWaitedForAtEveryStep)
{
    using namespace std::chrono_literals;
    // Every file holds "old" but h.part, the new content each step moves or writes.
    struct Case {
        const char* name;
        const char* held; // the file another program holds, relative to the folder
        std::function<SysResult<void>(const TempDir&)> step;
        const char* result;   // the file that must hold "new" afterwards
        const char* vanished; // a file that must be gone afterwards, or null
    };
    const Case cases[] = {
        {"part to ok, the old ok file held", "h.ok",
         [](const TempDir& d) { return rename_replace(d / "h.part", d / "h.ok"); }, "h.ok", "h.part"},
        {"part to ok, the part file held", "h.part",
         [](const TempDir& d) { return rename_replace(d / "h.part", d / "h.ok"); }, "h.ok", "h.part"},
        {"ok to the game file, the game file held", "game.pak",
         [](const TempDir& d) { return rename_replace(d / "h.part", d / "game.pak"); }, "game.pak",
         "h.part"},
        {"state.json replaced while held", "state.json",
         [](const TempDir& d) {
             return replace_file(d / "state.json", d / "state.json.tmp", "new", Durability::flushed);
         },
         "state.json", "state.json.tmp"},
        {"settings.json written while its temp file is held", "settings.json.tmp",
         [](const TempDir& d) {
             return replace_file(d / "settings.json", d / "settings.json.tmp", "new",
                                 Durability::flushed);
         },
         "settings.json", "settings.json.tmp"},
        {"a part file opened for writing while held", "h.part",
         [](const TempDir& d) -> SysResult<void> {
             auto file = File::open(d / "h.part", File::Mode::write_truncate, File::Links::refuse);
             if (!file) {
                 return tl::unexpected(file.error());
             }
             if (auto written = file->write_all("new"); !written) {
                 return written;
             }
             return file->close();
         },
         "h.part", nullptr},
        {"a staging file deleted while held", "h.ok",
         [](const TempDir& d) { return remove_file(d / "h.ok"); }, "h.part", "h.ok"},
        {"the launcher swap, the old build's place held", "launcher.exe.old",
         [](const TempDir& d) {
             return swap_in_new_build(d / "launcher.exe", d / "h.part", d / "launcher.exe.old");
         },
         "launcher.exe", "h.part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const char* name : {"h.part", "h.ok", "game.pak", "state.json", "state.json.tmp",
                                 "settings.json", "settings.json.tmp", "launcher.exe",
                                 "launcher.exe.old"}) {
            test::write(dir / name, std::string_view(name) == "h.part" ? "new" : "old");
        }
        SysResult<void> result;
        {
            test::FileHold hold(dir / c.held, 300ms);
            result = c.step(dir);
        }
        ASSERT_TRUE(result) << result.error().number;
        EXPECT_EQ(*read_file(dir / c.result), "new");
        if (c.vanished != nullptr) {
            EXPECT_FALSE(std::filesystem::exists(dir / c.vanished));
        }
    }
}

/// The shared wait, with errors injected: only what counts as held is waited for, a
/// file held for good ends as held, and anything else (a folder the player may not
/// write) fails at once with its own error. Wine does not enforce access rules, so
/// "forbidden" cannot be made real there.
TEST(Fs, RetryWhileHeldWaitsOnlyForHeldFiles)
{
    constexpr int kHeld = 900001;
    constexpr int kForbidden = 900002;
    const auto held = [](int number, const fs::path&) { return number == kHeld; };
    struct Case {
        const char* name;
        int failures; // attempts failing before success; -1: every attempt fails
        int number;
        bool succeeds;
        int attempts; // expected attempts; 0: more than one
        int error;    // the error number expected on failure
    };
    const Case cases[] = {
        {"held twice, then free", 2, kHeld, true, 3, 0},
        {"held for good", -1, kHeld, false, 0, held_error_number()},
        {"forbidden", -1, kForbidden, false, 1, kForbidden},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int attempts = 0;
        auto result = retry_while_held(
            "/game/data/file.pak",
            [&]() -> SysResult<void> {
                ++attempts;
                if (c.failures < 0 || attempts <= c.failures) {
                    return tl::unexpected(SysError::from_number(c.number));
                }
                return {};
            },
            held);
        EXPECT_EQ(static_cast<bool>(result), c.succeeds);
        if (c.attempts > 0) {
            EXPECT_EQ(attempts, c.attempts);
        } else {
            EXPECT_GT(attempts, 3);
        }
        if (!result) {
            EXPECT_EQ(result.error().number, c.error);
        }
    }
}

/// A folder of the game moved to another drive: the rename cannot cross, so the file is
/// copied beside its target, flushed and renamed over it. The target never holds a mix.
TEST(Fs, MoveByCopyReplacesTheTargetWholeOrNotAtAll)
{
    TempDir dir;
    const std::string content(200000, 'n');
    test::write(dir / "h.ok", content);
    test::write(dir / "game.pak", "old");
    ASSERT_TRUE(move_by_copy(dir / "h.ok", dir / "game.pak"));
    EXPECT_EQ(*read_file(dir / "game.pak"), content);
    EXPECT_FALSE(std::filesystem::exists(dir / "h.ok"));

    auto missing = move_by_copy(dir / "h.ok", dir / "game.pak");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_missing(missing.error().number));
    EXPECT_EQ(*read_file(dir / "game.pak"), content);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename(), "game.pak") << "nothing else is left behind";
    }
}

/// A file of ours marked read-only is replaced, removed and moved aside all the same.
TEST(Fs, ReadOnlyFilesOfOursAreReplacedRemovedAndMovedAside)
{
    TempDir dir;
    test::write(dir / "game.pak", "old");
    test::write(dir / "h.ok", "new");
    test::make_read_only(dir / "game.pak");
    ASSERT_TRUE(rename_replace(dir / "h.ok", dir / "game.pak"));
    EXPECT_EQ(*read_file(dir / "game.pak"), "new");

    test::make_read_only(dir / "game.pak");
    ASSERT_TRUE(remove_file(dir / "game.pak"));
    EXPECT_FALSE(std::filesystem::exists(dir / "game.pak"));

    test::write(dir / "launcher.exe", "old build");
    test::write(dir / "launcher.exe.old", "older build");
    test::write(dir / "new", "new build");
    test::make_read_only(dir / "launcher.exe.old");
    ASSERT_TRUE(swap_in_new_build(dir / "launcher.exe", dir / "new", dir / "launcher.exe.old"));
    EXPECT_EQ(*read_file(dir / "launcher.exe"), "new build");
    EXPECT_EQ(*read_file(dir / "launcher.exe.old"), "old build");
}

TEST(Fs, CreatingNewRefusesWhateverStandsAtTheName)
{
    TempDir dir;
    test::write(dir / "kept", "precious");
    auto over_file = File::open(dir / "kept", File::Mode::create_new, File::Links::refuse);
    ASSERT_FALSE(over_file);
    EXPECT_EQ(test::read(dir / "kept"), "precious");
    if (test::try_symlink(dir / "kept", dir / "link")) {
        // Not even a link whose target is missing is written through.
        ASSERT_TRUE(remove_file(dir / "kept"));
        EXPECT_FALSE(File::open(dir / "link", File::Mode::create_new, File::Links::refuse));
        EXPECT_EQ(*entry_kind(dir / "kept"), EntryKind::missing);
    }
    auto fresh = File::open(dir / "new", File::Mode::create_new, File::Links::refuse);
    ASSERT_TRUE(fresh) << fresh.error().number;
    ASSERT_TRUE(fresh->write_all(std::string_view("abc")));
    ASSERT_TRUE(fresh->close());
    EXPECT_EQ(test::read(dir / "new"), "abc");
}

TEST(Fs, FolderListingsAndKindsDoNotFollowNames)
{
    TempDir dir;
    test::write(dir / "a" / "f", "x");
    ASSERT_TRUE(create_dirs(dir / "a" / "sub"));
    EXPECT_EQ(*entry_kind(dir / "a"), EntryKind::folder);
    EXPECT_EQ(*entry_kind(dir / "a" / "f"), EntryKind::file);
    EXPECT_EQ(*entry_kind(dir / "missing"), EntryKind::missing);
    const auto through_a_file = entry_kind(dir / "a" / "f" / "x");
    ASSERT_TRUE(through_a_file) << through_a_file.error().number;
    EXPECT_EQ(*through_a_file, EntryKind::missing);
    auto entries = list_folder(dir / "a");
    ASSERT_TRUE(entries);
    std::sort(entries->begin(), entries->end(),
              [](const FolderEntry& x, const FolderEntry& y) { return x.name < y.name; });
    ASSERT_EQ(entries->size(), 2U);
    EXPECT_EQ((*entries)[0].name, "f");
    EXPECT_EQ((*entries)[0].kind, EntryKind::file);
    EXPECT_EQ((*entries)[1].name, "sub");
    EXPECT_EQ((*entries)[1].kind, EntryKind::folder);
    EXPECT_FALSE(remove_folder(dir / "a")) << "a folder with files stays";
    ASSERT_TRUE(remove_folder(dir / "a" / "sub"));
    EXPECT_EQ(*entry_kind(dir / "a" / "sub"), EntryKind::missing);
    EXPECT_TRUE(list_folder(dir / "missing").error().number != 0);
}

/// Names compare as this system's file system compares them: on Windows without case
/// (every letter, not only ASCII), on Linux byte for byte.
TEST(Fs, FileNamesCompareAsTheFileSystemDoes)
{
    const bool folded = test::names_ignore_case();
    const std::pair<const char*, const char*> pairs[] = {
        {"Data", "data"}, {"MODS/Inner.TXT", "mods/inner.txt"}, {"\xc3\x84rger", "\xc3\xa4rger"}};
    for (const auto& [a, b] : pairs) {
        SCOPED_TRACE(a);
        EXPECT_EQ(same_file_name(a, b), folded);
        EXPECT_EQ(file_name_key(a) == file_name_key(b), folded);
        EXPECT_TRUE(same_file_name(a, a));
    }
    EXPECT_FALSE(same_file_name("data", "date"));
    EXPECT_NE(file_name_key("data"), file_name_key("date"));
}

} // namespace
} // namespace orvane::platform
