/*
 * Writes and reads a real settings.json in a temp directory to pin down how settings are loaded
 * and stored. Loading is checked through a table of file texts and the Settings each must give;
 * storing is checked byte by byte, then by loading the result again. A damaged file gives defaults
 * instead of an error, while a failed save returns an error and leaves what was in place.
 */
#include "settings/settings.hpp"

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::TempDir;

Settings make(std::optional<std::string> dir, std::string lang, std::uint64_t serial,
              std::uint64_t limit = 0)
{
    Settings s;
    if (dir) {
        // Going through u8string makes the path constructor read the bytes as UTF-8 on every
        // platform; a plain std::string would be read in the native narrow encoding, which can
        // differ on Windows.
        s.game_dir = std::filesystem::path(std::u8string(dir->begin(), dir->end()));
    }
    s.lang = std::move(lang);
    s.max_serial = serial;
    s.download_limit = limit;
    return s;
}

// The name also becomes the test's suffix, so it must be unique and use only letters, digits and
// underscores.
struct LoadCase {
    const char* name;
    std::string file;
    Settings expected;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadSettings : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadSettings, ReadsOrFallsBackToDefaults)
{
    TempDir dir;
    test::write(dir / "settings.json", GetParam().file);
    EXPECT_EQ(load_settings(dir.path()), GetParam().expected);
    // A damaged file is never rewritten by loading.
    EXPECT_EQ(test::read(dir / "settings.json"), GetParam().file);
}

const Settings kDefaults{};

// A bad game_dir, lang or max_serial member discards the whole file: with "/g" and serial -1, the
// folder is lost too. A bad download_limit becomes 0 and the rest stays: "/g" and serial 3 survive
// a limit of "5M". The same split holds for duplicates, where lang given twice yields defaults and
// a limit given twice yields neither 1 nor 2, but 0. Serials must keep full 64-bit precision:
// 18446744073709551615 is read exactly and one more is refused, yet that same number as a limit is
// too large and reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadSettings,
    ::testing::Values(
        LoadCase{"all_members", R"({"game_dir":"/games/t","lang":"en","max_serial":42})",
                 make("/games/t", "en", 42)},
        LoadCase{"any_order_extra_member", R"({"theme":"dark","max_serial":7,"lang":"en","game_dir":null})",
                 make(std::nullopt, "en", 7)},
        LoadCase{"missing_members_default", R"({"lang":"fr"})", make(std::nullopt, "fr", 0)},
        LoadCase{"max_u64", R"({"max_serial":18446744073709551615})",
                 make(std::nullopt, "es", 18446744073709551615ULL)},
        LoadCase{"windows_path", R"({"game_dir":"C:\\Games\\X"})", make("C:\\Games\\X", "es", 0)},
        LoadCase{"negative_serial_drops_everything", R"({"game_dir":"/g","max_serial":-1})", kDefaults},
        LoadCase{"fractional_serial", R"({"game_dir":"/g","max_serial":1.5})", kDefaults},
        LoadCase{"serial_too_large", R"({"max_serial":18446744073709551616})", kDefaults},
        LoadCase{"lang_not_a_string", R"({"game_dir":"/g","lang":5})", kDefaults},
        LoadCase{"duplicate_member", R"({"lang":"en","lang":"es"})", kDefaults},
        LoadCase{"byte_order_mark", "\xEF\xBB\xBF{\"lang\":\"en\"}", kDefaults},
        LoadCase{"invalid_utf8", "{\"lang\":\"\xFF\"}", kDefaults},
        LoadCase{"not_an_object", R"("es")", kDefaults},
        LoadCase{"trailing_text", R"({"lang":"en"} x)", kDefaults},
        LoadCase{"empty_file", "", kDefaults},
        // The speed limit came later: a damaged value of it is no limit and costs
        // nothing else, unlike the members above.
        LoadCase{"limit_absent", R"({"game_dir":"/g","lang":"en","max_serial":3})", make("/g", "en", 3)},
        LoadCase{"limit_zero", R"({"max_serial":3,"download_limit":0})", make(std::nullopt, "es", 3)},
        LoadCase{"limit_set", R"({"game_dir":"/g","max_serial":3,"download_limit":5242880})",
                 make("/g", "es", 3, 5242880)},
        LoadCase{"limit_null", R"({"game_dir":"/g","max_serial":3,"download_limit":null})", make("/g", "es", 3)},
        LoadCase{"limit_text", R"({"game_dir":"/g","max_serial":3,"download_limit":"5M"})", make("/g", "es", 3)},
        LoadCase{"limit_negative", R"({"game_dir":"/g","max_serial":3,"download_limit":-1})", make("/g", "es", 3)},
        LoadCase{"limit_fractional", R"({"game_dir":"/g","max_serial":3,"download_limit":1048576.5})",
                 make("/g", "es", 3)},
        LoadCase{"limit_beyond_u64", R"({"game_dir":"/g","max_serial":3,"download_limit":1e30})", make("/g", "es", 3)},
        LoadCase{"limit_absurd", R"({"game_dir":"/g","max_serial":3,"download_limit":18446744073709551615})",
                 make("/g", "es", 3)},
        LoadCase{"limit_object", R"({"game_dir":"/g","max_serial":3,"download_limit":{"rate":1}})",
                 make("/g", "es", 3)},
        LoadCase{"limit_twice", R"({"game_dir":"/g","max_serial":3,"download_limit":1,"download_limit":2})",
                 make("/g", "es", 3)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, NoFileGivesDefaults)
{
    TempDir dir;
    EXPECT_EQ(load_settings(dir / "never-created"), kDefaults);
    EXPECT_FALSE(std::filesystem::exists(dir / "never-created"));
}

TEST(Settings, WritesTheExactLayout)
{
    TempDir dir;
    const auto data = dir / "data" / "orvane.launcher";
    // Neither data nor orvane.launcher exists yet; storing has to create both levels.
    ASSERT_TRUE(store_settings(make(std::nullopt, "en", 0), data));
    EXPECT_EQ(test::read(data / "settings.json"),
              "{\n  \"game_dir\": null,\n  \"lang\": \"en\",\n  \"max_serial\": 0,\n  \"download_limit\": 0\n}");
    // The text goes to this temp name first, and none of it may remain after a successful save.
    EXPECT_FALSE(std::filesystem::exists(data / "settings.json.tmp"));

    ASSERT_TRUE(store_settings(
        make("C:\\Games\\X \"new\"\n\x01\xC3\xA9", "es", 18446744073709551615ULL, 52428800), data));
    EXPECT_EQ(test::read(data / "settings.json"),
              "{\n  \"game_dir\": \"C:\\\\Games\\\\X \\\"new\\\"\\n\\u0001\xC3\xA9\",\n"
              "  \"lang\": \"es\",\n  \"max_serial\": 18446744073709551615,\n"
              "  \"download_limit\": 52428800\n}");
}

TEST(Settings, RoundTripDropsUnknownMembersAtTheNextWrite)
{
    TempDir dir;
    test::write(dir / "settings.json", R"({"theme":"dark","game_dir":"C:\\Games\\X","lang":"en"})");
    // Settings has no place for "theme", so the member is already gone here, but the file keeps it
    // until the store below.
    Settings loaded = load_settings(dir.path());
    EXPECT_EQ(loaded.game_dir, std::filesystem::path("C:\\Games\\X"));
    ASSERT_TRUE(store_settings(loaded, dir.path()));
    EXPECT_EQ(load_settings(dir.path()), loaded);
    EXPECT_EQ(test::read(dir / "settings.json").find("theme"), std::string::npos);
}

TEST(Settings, AFolderOutsideAsciiIsWrittenAsUtf8AndReadBackTheSame)
{
    TempDir dir;
    const std::filesystem::path folder(u8"C:\\Juegos\\Taldren\u00f6r \u20ac");
    ASSERT_TRUE(store_settings(Settings{folder, "es", 0}, dir.path()));
    EXPECT_NE(test::read(dir / "settings.json").find("\"C:\\\\Juegos\\\\Taldren\xC3\xB6r \xE2\x82\xAC\""),
              std::string::npos)
        << test::read(dir / "settings.json");
    EXPECT_EQ(load_settings(dir.path()).game_dir, folder);
}

/// A failed save names the file, so the player (and the log) knows where to look, and
/// the settings file in place is kept.
TEST(Settings, AFailedSaveNamesTheFile)
{
    TempDir dir;
    // A folder stands where the file should go, and a file cannot be renamed over a folder. Its
    // content also keeps it from being removed as an empty one.
    std::filesystem::create_directories(dir / "settings.json" / "in-the-way");
    auto saved = store_settings(make(std::nullopt, "en", 0), dir.path());
    ASSERT_FALSE(saved);
    // rfind with position 0 can match only at the start, so this checks that the detail begins
    // with the file's path.
    EXPECT_EQ(saved.error().detail().rfind(platform::utf8_of(dir / "settings.json"), 0), 0U)
        << saved.error().detail();
    EXPECT_TRUE(std::filesystem::is_directory(dir / "settings.json" / "in-the-way"));
}

} // namespace
} // namespace orvane
