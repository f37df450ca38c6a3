/*
 * Pins down which manifest paths may be joined to a game folder and which manifests pass
 * validation. The path tests run one table through both the yes-or-no check and the join, so the
 * two cannot drift apart. The validation tests build small manifests from defaults that pass,
 * spoil one thing at a time and compare the exact message, which also fixes the order in which the
 * rules are applied.
 */
#include "update/manifest_rules.hpp"

#include "update/manifest.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(SafeJoin, PathRules)
{
    const std::string max(240, 'a');
    // 200 characters of two bytes each make 400 bytes. The path is refused although it has fewer
    // than 240 characters, which shows that the length limit counts bytes.
    std::string two_byte;
    for (int i = 0; i < 200; ++i) {
        two_byte += "\xC3\xA9";
    }
    // Each row pairs a path with whether it is accepted. The short-name rows turn on length and
    // shape: AB12C~12 has eight characters before the dot and is refused, AB12CD~12 has nine and
    // passes, and a number starting with 0 does not count as a short name. The literal "\x7f"
    // "del" is split because the hex escape would otherwise take in "de", and the path holding a
    // NUL needs its explicit length to keep the "b".
    const std::pair<std::string, bool> rows[] = {
        {"game.exe", true},
        {"bin/data/a.bin", true},
        {" leading space", true},
        {"auxiliary.dat", true},
        {"com0.txt", true},
        {"lpt10", true},
        {"console", true},
        {"com10", true},
        {"lpt", true},
        {"auxdata", true},
        {"\x7f" "del", true},
        {"\xC3\xA9t\xC3\xA9", true},
        {max, true},
        {max + "a", false},
        {two_byte, false},
        {"", false},
        {"bin/../game.exe", false},
        {"./game.exe", false},
        {"/game.exe", false},
        {"bin//game.exe", false},
        {"bin/", false},
        {"bin\\game.exe", false},
        {"C:/game.exe", false},
        {".hidden", false},
        {"dir./a", false},
        {"name ", false},
        {"a<b", false},
        {"a>b", false},
        {"a\"b", false},
        {"a|b", false},
        {"a?b", false},
        {"a*b", false},
        {"a\tb", false},
        {std::string("a\0b", 3), false},
        {"aux.dat", false},
        {"NUL", false},
        {"lpt9.log", false},
        {"CON.txt", false},
        {"nul.tar.gz", false},
        {"Com1", false},
        {"data/prn/x", false},
        // The same rules hold wherever the launcher runs: what Windows would read as
        // something other than a file below the game folder is refused everywhere.
        {"..", false},
        {"../game.exe", false},
        {"bin/..", false},
        {"nul.txt", false},
        {"NUL .txt", false},
        {"con  ", false},
        {"CONIN$", false},
        {"conout$.log", false},
        {"COM\xC2\xB9", false},
        {"lpt\xC2\xB3.txt", false},
        {"a.txt:stream", false},
        {"a.txt::$DATA", false},
        {"name.", false},
        {"bin/name. .", false},
        {"bin /a", false},
        {"C:foo", false},
        {"c:", false},
        {"//server/share/x", false},
        {"\\\\server\\share\\x", false},
        {"\\\\?\\C:\\x", false},
        // A name shaped like an 8.3 short name can be the second name of another file
        // of the same release on a Windows disk, so it is refused everywhere.
        {"data/GAMEDA~1.PAK", false},
        {"gameda~1.pak", false},
        {"GAMEDA~1", false},
        {"AB12C~12.TXT", false},
        {"AB12CD~12.TXT", true},
        {"A~999999", false},
        {"~1", false},
        {"~1.a", false},
        {"PROGRA~1/game.exe", false},
        {"\xC3\x84RGER~1.TXT", false},
        {"data/GameData~1.pak", true},
        {"GAMEDA~1.PAKS", true},
        {"GAMEDA~1.P.K", true},
        {"GAMEDA~0.PAK", true},
        {"GAMEDA~01.PAK", true},
        {"GAMEDA~.PAK", true},
        {"GAME~1A.PAK", true},
        {"GAMEDA1.PAK", true},
        {"save~1.bak.old", true},
        {"conin", true},
        {"com\xC2\xB9x", true},
    };
    // A refused path must give no joined path at all, so a caller that checks only the join is
    // held to the same rules.
    for (const auto& [path, safe] : rows) {
        EXPECT_EQ(is_safe_manifest_path(path), safe) << path;
        EXPECT_EQ(safe_join("/base", path).has_value(), safe) << path;
    }
}

TEST(SafeJoin, AppendsEachSegmentToTheBase)
{
    EXPECT_EQ(safe_join("/games/t", "bin/data/a.bin"), std::filesystem::path("/games/t/bin/data/a.bin"));
    EXPECT_EQ(*safe_join("/games/t", "bin/a")->begin(), "/");
    // The four parts are g, x, y and z: each slash in the manifest path separates real path
    // components, and a relative base stays relative.
    const auto joined = *safe_join("g", "x/y/z");
    EXPECT_EQ(std::distance(joined.begin(), joined.end()), 4);
    // Manifest paths are UTF-8; the joined path names the same characters in the
    // system's own text (UTF-16 on Windows), not one character per byte.
    EXPECT_EQ(safe_join("g", "\xC3\xA9t\xC3\xA9/\xE2\x82\xAC"),
              std::filesystem::path("g") / std::filesystem::path(u8"\u00e9t\u00e9") / std::filesystem::path(u8"\u20ac"));
}

// The defaults form a valid entry, since 64 zeros are lowercase hex of the right length and size 1
// is within the limit. A test therefore needs to pass only the value it wants to break.
FileEntry entry(std::string path, std::string sha = std::string(64, '0'), std::uint64_t size = 1,
                std::optional<std::uint64_t> gz = std::nullopt)
{
    return FileEntry{std::move(path), std::move(sha), size, gz};
}

// Lists no files of its own. Unless the caller includes an entry matching game_exe, in whatever
// letter case, validation ends in "game exe not listed".
Manifest manifest(std::vector<FileEntry> files, std::string game_exe = "game.exe")
{
    Manifest m;
    m.schema = 2;
    m.serial = 1;
    m.client.version = "1";
    m.game_exe = std::move(game_exe);
    m.files = std::move(files);
    return m;
}

TEST(ValidateManifest, RulesInOrder)
{
    const std::string hex(64, 'f');
    struct Row {
        const char* name;
        Manifest manifest;
        // No value means that the manifest is valid; otherwise this is the complete expected
        // message.
        std::optional<std::string> message;
    };
    Manifest schema1 = manifest({entry("game.exe")});
    schema1.schema = 1;
    Manifest too_many = manifest({});
    // One more than the 100000 allowed. All the copies share one path, so the expected "file
    // count" also shows that the count is tested before duplicates are looked for.
    too_many.files.assign(100001, entry("game.exe"));
    Manifest bad_launcher = manifest({entry("game.exe")});
    bad_launcher.launcher = LauncherInfo{"1.2", std::string(64, 'A'), 1, std::nullopt};
    Manifest big_launcher = manifest({entry("game.exe")});
    big_launcher.launcher = LauncherInfo{"1.2", hex, 4294967297ULL, std::nullopt};
    Manifest odd_version = manifest({entry("game.exe")});
    // The size is exactly 2^32, the largest accepted, while big_launcher above is one byte over.
    // The version text and the launcher's gz, here far beyond that limit, are not checked, unlike
    // the gz of a file entry.
    odd_version.launcher = LauncherInfo{"not a version", hex, 4294967296ULL, 99999999999ULL};

    // Entries are judged one at a time in list order, and within an entry the path and fields come
    // before the duplicate test. So "b" followed by "B" with a bad hash gives "bad entry B", not
    // "duplicate B". Duplicates ignore case, and the message quotes the later spelling.
    Row rows[] = {
        {"valid", manifest({entry("game.exe"), entry("data/a.bin")}), std::nullopt},
        {"schema", std::move(schema1), "schema 1"},
        {"empty", manifest({}), "file count"},
        {"too_many", std::move(too_many), "file count"},
        {"unsafe", manifest({entry("game.exe"), entry("bin/../x")}), "unsafe path bin/../x"},
        {"upper_hex", manifest({entry("game.exe", std::string(64, 'A'))}), "bad entry game.exe"},
        {"short_hash", manifest({entry("game.exe", std::string(63, 'a'))}), "bad entry game.exe"},
        {"long_hash", manifest({entry("game.exe", std::string(65, 'a'))}), "bad entry game.exe"},
        {"max_size", manifest({entry("game.exe", hex, 4294967296ULL, 4294967296ULL)}), std::nullopt},
        {"size_too_big", manifest({entry("game.exe", hex, 4294967297ULL)}), "bad entry game.exe"},
        {"gz_too_big", manifest({entry("game.exe", hex, 1, 4294967297ULL)}), "bad entry game.exe"},
        {"duplicate", manifest({entry("game.exe"), entry("Data/A.bin"), entry("data/a.bin")}),
         "duplicate data/a.bin"},
        {"first_broken_entry_wins",
         manifest({entry("game.exe"), entry("b", "bad"), entry("c"), entry("d"), entry("../e")}), "bad entry b"},
        // Whichever entry breaks a rule first decides, the duplicate rule included.
        {"duplicate_before_unsafe", manifest({entry("game.exe"), entry("a"), entry("A"), entry("../e")}),
         "duplicate A"},
        {"unsafe_before_duplicate", manifest({entry("game.exe"), entry("a"), entry("../e"), entry("A")}),
         "unsafe path ../e"},
        {"duplicate_of_a_later_broken_entry", manifest({entry("game.exe"), entry("b"), entry("B", "bad")}),
         "bad entry B"},
        {"exe_case_insensitive", manifest({entry("game.exe")}, "GAME.EXE"), std::nullopt},
        {"exe_not_listed", manifest({entry("game.exe")}, "other.exe"), "game exe not listed"},
        {"launcher_hash", std::move(bad_launcher), "launcher entry"},
        {"launcher_size", std::move(big_launcher), "launcher entry"},
        {"launcher_version_unchecked", std::move(odd_version), std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(validate_manifest(row.manifest), row.message) << row.name;
    }
}

} // namespace
} // namespace orvane
