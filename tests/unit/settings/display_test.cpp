/*
 * Checks how display options, the game folder and the download limit are validated, stored and
 * read back. Two files are both called settings.json: the launcher's own in the data folder,
 * holding the folder and limit, and the game's in the game folder, holding the display options
 * among members that must survive. The SettingsCommands tests drive save_settings and get_settings
 * through an App on a temporary directory. The remaining tests feed text straight to
 * GameOptions::parse and read_save_settings_args, which take tolerant and strict views of their
 * input.
 */
#include "settings/display.hpp"

#include "app/app.hpp"
#include "base/json_write.hpp"
#include "platform/fs.hpp"
#include "settings/game_options.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::TempDir;

} // namespace

// GoogleTest finds this by looking in the namespace of Display, so it has to stand in orvane
// itself, outside the unnamed namespace. Without it a failed comparison would print the raw bytes
// of the struct.
void PrintTo(const Display& d, std::ostream* os)
{
    *os << to_string(d.mode) << ' ' << d.width << 'x' << d.height << " stretch " << d.stretch
        << " fps " << d.fps_limit << " vsync " << d.vsync << " mouse " << d.capture_mouse;
}

namespace {

Display display(DisplayMode mode, std::uint32_t w, std::uint32_t h, std::uint32_t fps = 60)
{
    // The values are given by position: stretch is on, vsync and mouse capture are off. Tests that
    // care about those flags build a Display themselves.
    return Display{mode, w, h, true, fps, false, false};
}

// Gives each test a fresh directory and an App on it. The folders exist only as paths at first, so
// a test can see what a save creates.
class SettingsCommands : public ::testing::Test {
protected:
    // Has to be declared first: the paths and the App below are built from it, and as members are
    // destroyed in reverse order, it goes last.
    TempDir dir;
    std::filesystem::path data = dir / "data";
    std::filesystem::path game = dir / "game";
    App app{data, Endpoints{}, Settings{}};

    // Starts out as true so that a save that clears it can be noticed.
    SettingsCommands() { app.can_play = true; }

    // Leaves the download limit out of the input, which keeps the one already stored.
    Result<SettingsView> save(const std::string& folder, const Display& d = display(DisplayMode::windowed, 1024, 768))
    {
        return save_settings(app, SettingsInput{folder, d});
    }
    // Reads the launcher's own file in the data folder, not the game's file of the same name.
    [[nodiscard]] std::string stored() const { return test::read(data / "settings.json"); }
    // The expected content when nothing but the folder was ever set. nullopt stands for the
    // default folder, which is stored as no folder at all.
    static std::string stored_text(const std::optional<std::string>& folder)
    {
        Settings s;
        if (folder) {
            s.game_dir = *folder;
        }
        return settings_text(s);
    }
};

TEST_F(SettingsCommands, RefusesInOrderAndKeepsTheFolderStoredBeforeLaterRefusals)
{
    struct Case {
        const char* name;
        bool updating;
        std::string folder;
        Display display;
        const char* code;
        const char* detail;
        // Tells whether the refusal came after the folder was stored. The folder is checked and
        // stored first, the resolution and frame limit are judged later.
        bool folder_stored;
    };
    // Serves only as a marker in the table. The loop replaces it with the game folder of that
    // case's own directory.
    const std::string g = game.string();
    const Display good = display(DisplayMode::windowed, 1024, 768);
    // The explicit length 14 keeps the inner NUL: 3 for {g}, 1 for the NUL and 10 for /elsewhere.
    // Without it the text would end after {g} and be an acceptable folder. The blank folder is
    // trimmed to nothing and refused as not absolute. In the last two cases the folder is good, so
    // it stays stored although the save fails.
    const Case cases[] = {
        {"busy", true, g, good, "busy", "updating", false},
        {"relative", false, "games", good, "invalid", "game folder must be absolute", false},
        {"empty", false, " \t ", good, "invalid", "game folder must be absolute", false},
        // Absolute, but with a NUL that would cut it short, or another control character.
        {"nul", false, std::string("{g}\0/elsewhere", 14), good, "invalid", "game folder must be absolute", false},
        {"control", false, "{g}/a\x1b[0mb", good, "invalid", "game folder must be absolute", false},
        {"del", false, "{g}/a\x7f", good, "invalid", "game folder must be absolute", false},
        {"c1_control", false, "{g}/a\u0085b", good, "invalid", "game folder must be absolute", false},
        {"resolution", false, g, display(DisplayMode::windowed, 1366, 768), "invalid", "1366x768", true},
        {"fps", false, g, display(DisplayMode::windowed, 800, 600, 30), "invalid", "fps 30", true},
    };
    for (const auto& c : cases) {
        // A new directory and App per case, so that a stored file can only come from the case
        // being checked.
        TempDir fresh;
        App app(fresh / "data", Endpoints{}, Settings{});
        app.updating = c.updating;
        std::string folder = c.folder == g ? (fresh / "game").string() : c.folder;
        // Puts a real absolute path in front, which leaves the control character as the only
        // ground for refusing the folder.
        if (folder.starts_with("{g}")) {
            folder.replace(0, 3, (fresh / "game").string());
        }

        auto result = save_settings(app, SettingsInput{folder, c.display});
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code(), c.code) << c.name;
        EXPECT_EQ(result.error().detail(), c.detail) << c.name;
        EXPECT_EQ(std::filesystem::exists(fresh / "data" / "settings.json"), c.folder_stored) << c.name;
        EXPECT_EQ(app.settings().game_dir.has_value(), c.folder_stored) << c.name;
        // The game's file is never written by a refused save.
        EXPECT_FALSE(std::filesystem::exists(fresh / "game" / "settings.json")) << c.name;
        if (c.folder_stored) {
            EXPECT_EQ(test::read(fresh / "data" / "settings.json"), stored_text(folder)) << c.name;
        }
    }
}

TEST_F(SettingsCommands, TrimsCreatesAndStoresTheFolder)
{
    const auto nested = game / "a" / "b";
    // U+3000 is a space outside ASCII, so trimming has to know more than blanks, tabs and line
    // breaks. Neither a nor b exists yet, and the save must create both.
    auto view = save("  \u3000" + nested.string() + "\t\n ");
    ASSERT_TRUE(view) << view.error().detail();
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_EQ(stored(), stored_text(nested.string()));
    EXPECT_EQ(view->game_dir, nested.string());
    EXPECT_EQ(view->display, display(DisplayMode::windowed, 1024, 768));
}

TEST_F(SettingsCommands, StoresTheDefaultFolderAsAbsent)
{
    // Stores another folder first, so that the absent entry checked below is a real change and not
    // merely the initial state.
    ASSERT_TRUE(save(game.string()));
    // A refused frame limit stops the save before it writes into the folder, which
    // here is the test program's own.
    auto result = save(default_game_dir().string() + "//",
                       display(DisplayMode::windowed, 800, 600, 30));
    ASSERT_FALSE(result);
    // The two extra separators must not hide that this is the default folder. The save was
    // refused, but the folder had already been settled by then.
    EXPECT_EQ(app.settings().game_dir, std::nullopt);
    EXPECT_EQ(stored(), stored_text(std::nullopt));
    // Although nothing is stored, the page is still told the default folder in full.
    EXPECT_EQ(get_settings(app).game_dir, default_game_dir().string());
}

TEST_F(SettingsCommands, ClearsCanPlayWhenTheFolderChanges)
{
    ASSERT_TRUE(save(game.string()));
    // The App had no folder stored before, so moving from the default to this one already counts
    // as a change.
    EXPECT_FALSE(app.can_play);

    // The same folder, spelt with extra separators, with other display options.
    app.can_play = true;
    // Changing only the display leaves the installation where it was, so can_play must survive;
    // comparing the folder as plain text would wrongly clear it.
    ASSERT_TRUE(save(game.string() + "//", display(DisplayMode::fullscreen, 1920, 1440, 0)));
    EXPECT_TRUE(app.can_play);

    // Another folder is stored even when the resolution is refused afterwards, so the
    // installation there must not be playable until a run has checked it.
    auto refused = save((dir / "other").string(), display(DisplayMode::windowed, 1366, 768));
    ASSERT_FALSE(refused);
    EXPECT_EQ(app.settings().game_dir, dir / "other");
    EXPECT_FALSE(app.can_play);
}

TEST_F(SettingsCommands, RewritesTheGameFileKeepingOtherMembersInKeyOrder)
{
    // The input mixes what a rewrite could spoil: a key given twice, nested members unknown to the
    // launcher, unusual numbers and a lone surrogate escape. Both fullscreen and borderless are
    // true, which the save has to resolve.
    test::write(game / "settings.json",
                R"({"zeta": 0, "zeta": 1, "window": {"width": 800, "height": 600, "title": "T"},)"
                R"( "display": {"gamma": 1.5, "fullscreen": true, "borderless": true},)"
                R"( "audio": {}, "list": [1, {"b": -2, "a": []}, 1e100, 0e40, -0.00e-7, 0.1, 184467440737095516156, 1e-400, -12], "name": "\u00d1\u0001/\udd86"})");

    auto view = save(game.string(), Display{DisplayMode::borderless, 1280, 960, false, 144, true, true});
    ASSERT_TRUE(view) << view.error().detail();
    EXPECT_EQ(view->display, (Display{DisplayMode::borderless, 1280, 960, false, 144, true, true}));
    EXPECT_EQ(test::read(game / "settings.json"), R"({
  "audio": {},
  "display": {
    "borderless": true,
    "captureMouse": true,
    "fpsLimit": 144,
    "fullscreen": false,
    "fullscreenStretch": false,
    "gamma": 1.5,
    "vsync": true
  },
  "list": [
    1,
    {
      "a": [],
      "b": -2
    },
    1e100,
    0.0,
    -0.0,
    0.1,
    184467440737095500000.0,
    0.0,
    -12
  ],
  "name": "Ñ\u0001/\udd86",
  "window": {
    "height": 960,
    "title": "T",
    "width": 1280
  },
  "zeta": 1
})");
    // The temporary file must have been renamed over the real one, leaving nothing beside it.
    EXPECT_FALSE(std::filesystem::exists(game / "settings.json.tmp"));
}

TEST_F(SettingsCommands, ReplacesWindowAndDisplayThatAreNotObjects)
{
    // A number and an array stand where objects belong. Nothing can be merged into them, so they
    // are replaced whole, while the unrelated null member is kept.
    test::write(game / "settings.json", R"({"window": 5, "display": [true], "keep": null})");
    ASSERT_TRUE(save(game.string(), display(DisplayMode::fullscreen, 800, 600, 0)));
    EXPECT_EQ(test::read(game / "settings.json"), R"({
  "display": {
    "borderless": false,
    "captureMouse": false,
    "fpsLimit": 0,
    "fullscreen": true,
    "fullscreenStretch": true,
    "vsync": false
  },
  "keep": null,
  "window": {
    "height": 600,
    "width": 800
  }
})");
}

TEST_F(SettingsCommands, ReportsFileSystemFailures)
{
    // The game's file is a folder: the rename over it fails and the folder stays.
    std::filesystem::create_directories(game / "settings.json");
    auto blocked = save(game.string());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code(), "io");
    // The path is turned into UTF-8 before searching, the form in which the error text carries it.
    EXPECT_NE(blocked.error().detail().find(platform::utf8_of(game / "settings.json")),
              std::string::npos)
        << "the error names the file: " << blocked.error().detail();
    EXPECT_TRUE(std::filesystem::is_directory(game / "settings.json"));

    // A folder that cannot be created: nothing is stored.
    test::write(dir / "file", "x");
    // "file" is a regular file, so no folder can be created beneath it.
    auto uncreatable = save((dir / "file" / "game").string());
    ASSERT_FALSE(uncreatable);
    EXPECT_EQ(uncreatable.error().code(), "io");
    // The value still comes from the first save, which had stored the folder before writing the
    // game's file failed.
    EXPECT_EQ(app.settings().game_dir, game);
}

/// The page sends the folder as UTF-8 text; the folder made and stored is the one named,
/// whatever the system's own text is (UTF-16 on Windows).
TEST_F(SettingsCommands, AFolderNamedInAnyScriptIsMadeUnderThatName)
{
    const std::filesystem::path named = dir.path() / std::filesystem::path(u8"Jeux été 游戏");
    const std::u8string text = named.u8string();
    // Copies the UTF-8 bytes one by one from char8_t into a char string, without converting them
    // to the system's own encoding.
    auto saved = save(std::string(text.begin(), text.end()));
    ASSERT_TRUE(saved) << saved.error().detail();
    EXPECT_TRUE(std::filesystem::is_directory(named));
    EXPECT_EQ(app.settings().game_dir, named);
    EXPECT_EQ(saved->game_dir, std::string(text.begin(), text.end()));
}

TEST_F(SettingsCommands, GetSettingsAnswersDuringAnUpdateAsCompactJson)
{
    // save_settings would answer busy here, so the folder and language are set directly through
    // with_settings. Reading must still work.
    app.updating = true;
    app.with_settings([&](Settings& s) {
        s.game_dir = game;
        s.lang = "en";
    });
    const SettingsView view = get_settings(app);
    std::string folder;
    // Escapes the folder as the JSON writer does, so the expected text also fits a Windows path
    // with backslashes.
    json::append_string(folder, platform::utf8_of(game));
    // Pins the member order and the absence of blanks. The game folder has no file yet, so the
    // display shows the defaults. The launcher version is written out, so raising it means
    // changing this text too.
    EXPECT_EQ(to_json(view),
              R"({"game_dir":)" + folder +
                  R"(,"lang":"en","display":{"mode":"windowed","width":1024,"height":768,)"
                  R"("stretch":true,"fps_limit":0,"vsync":false,"capture_mouse":false},)"
                  R"("download_limit":0,)"
                  R"("resolutions":[[800,600],[1024,768],[1280,960],[1440,1080],[1920,1440]],)"
                  R"("fps_limits":[60,100,144,240,0],)"
                  R"("download_limits":[0,524288,1048576,2097152,5242880,10485760,26214400,52428800],)"
                  R"("launcher_version":"1.1.0"})");
}

TEST_F(SettingsCommands, StoresTheDownloadLimitAndAppliesItAtOnce)
{
    const Display good = display(DisplayMode::windowed, 1024, 768);
    // 5 << 20 is 5242880, one of the rates offered to the page. The checks below look at the
    // answer, the running limiter and the file on disk, which all have to agree.
    auto saved = save_settings(app, SettingsInput{game.string(), good, 5 << 20});
    ASSERT_TRUE(saved) << saved.error().detail();
    EXPECT_EQ(saved->download_limit, 5u << 20);
    EXPECT_EQ(app.download_limiter().rate(), 5u << 20);
    EXPECT_EQ(load_settings(data).download_limit, 5u << 20);

    // Leaving the limit out keeps it; a rate the page does not offer is refused whole.
    ASSERT_TRUE(save_settings(app, SettingsInput{game.string(), good, std::nullopt}));
    EXPECT_EQ(app.settings().download_limit, 5u << 20);
    // 5'000'000 is close to the offered 5242880 but is not rounded to it, and even kMaxRate is
    // refused because it is not on the list.
    for (const std::uint64_t odd : {std::uint64_t{3}, std::uint64_t{5'000'000}, kMaxRate}) {
        auto refused = save_settings(app, SettingsInput{(dir / "other").string(), good, odd});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), "invalid");
        EXPECT_EQ(refused.error().detail(), fmt::format("download limit {}", odd));
    }
    // The refused inputs named another folder. Unlike a bad resolution, a bad limit is found
    // before the folder is stored, so nothing has changed.
    EXPECT_EQ(app.settings().game_dir, game);
    EXPECT_EQ(app.download_limiter().rate(), 5u << 20);

    // 0 is an offered rate and must not be mistaken for a limit left out, which would have kept
    // the 5242880.
    ASSERT_TRUE(save_settings(app, SettingsInput{game.string(), good, 0}));
    EXPECT_EQ(app.download_limiter().rate(), 0u);
    EXPECT_EQ(load_settings(data).download_limit, 0u);
}

TEST_F(SettingsCommands, DuringAnUpdateOnlyTheLimitMayChange)
{
    const Display good = display(DisplayMode::windowed, 1024, 768);
    // Sets the state that the later inputs are compared with. This save changes the folder and so
    // clears can_play, which is why it is set again afterwards.
    ASSERT_TRUE(save_settings(app, SettingsInput{game.string(), good, 0}));
    app.can_play = true;
    app.updating = true;

    struct Case {
        const char* name;
        std::string folder;
        Display display;
        std::optional<std::uint64_t> limit;
    };
    // Every row departs from the one permitted change in a single way. The relative folder is
    // reported as busy and not as invalid, so the running update is considered before the folder's
    // form.
    const Case refused[] = {
        {"no_limit_given", game.string(), good, std::nullopt},
        {"other_folder", (dir / "other").string(), good, 1 << 20},
        {"other_display", game.string(), display(DisplayMode::borderless, 1024, 768), 1 << 20},
        {"relative_folder", "game", good, 1 << 20},
    };
    for (const auto& c : refused) {
        auto result = save_settings(app, SettingsInput{c.folder, c.display, c.limit});
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code(), "busy") << c.name;
        // The refused inputs that carry a limit ask for 1048576; a rate still at 0 shows that it
        // was not applied.
        EXPECT_EQ(app.download_limiter().rate(), 0u) << c.name;
    }

    // The same folder (as the player typed it) and display: the limit changes live.
    auto saved = save_settings(app, SettingsInput{"  " + game.string() + "/", good, 1 << 20});
    ASSERT_TRUE(saved) << saved.error().detail();
    EXPECT_EQ(saved->download_limit, 1u << 20);
    EXPECT_EQ(app.download_limiter().rate(), 1u << 20);
    EXPECT_EQ(load_settings(data).download_limit, 1u << 20);
    EXPECT_EQ(app.settings().game_dir, game);
    // A change of the limit alone says nothing about the installation, so it stays playable.
    EXPECT_TRUE(app.can_play);
}

// The name labels a failing case, file is the text of the game's settings file, and expected is
// the display read from it.
struct ViewCase {
    const char* name;
    std::string file;
    Display expected;
};

// Prints the name alone; one case holds a text of 100000 characters.
void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

class GameFileView : public ::testing::TestWithParam<ViewCase> {};

TEST_P(GameFileView, ReadsWithDefaults)
{
    // parse gives usable options for broken text as well, so the cases need no separate path for
    // errors.
    EXPECT_EQ(GameOptions::parse(GetParam().file).display(), GetParam().expected);
}

const Display kDefault{};

Display with(DisplayMode mode, std::uint32_t w = 1024)
{
    // Starts from the defaults, so the height and the flags not passed here keep their default
    // values.
    Display d;
    d.mode = mode;
    d.width = w;
    return d;
}

// A wrong type costs only that one member, while text that is not acceptable JSON yields the
// defaults throughout. 4294967301 is 2^32 + 5, so its low 32 bits give a width of 5. In key_twice
// the second window object replaces the first as a whole, which is why the height 2 is gone and
// not merged in. The case too_deep is well formed and has a valid width, yet is dropped for its
// 200 nested arrays; the 100000 open brackets must end in the defaults and not exhaust the stack.
INSTANTIATE_TEST_SUITE_P(
    Cases, GameFileView,
    ::testing::Values(
        ViewCase{"empty_object", "{}", kDefault},
        ViewCase{"both_modes_is_fullscreen",
                 R"({"display":{"fullscreen":true,"borderless":true}})", with(DisplayMode::fullscreen)},
        ViewCase{"borderless", R"({"display":{"fullscreen":false,"borderless":true}})",
                 with(DisplayMode::borderless)},
        ViewCase{"truthy_is_not_true", R"({"display":{"fullscreen":1}})", kDefault},
        ViewCase{"odd_resolution_shown", R"({"window":{"width":1366}})", with(DisplayMode::windowed, 1366)},
        ViewCase{"low_32_bits", R"({"window":{"width":4294967301}})", with(DisplayMode::windowed, 5)},
        ViewCase{"negative", R"({"window":{"width":-1}})", kDefault},
        ViewCase{"fraction", R"({"window":{"width":800.0}})", kDefault},
        ViewCase{"text", R"({"window":{"width":"800"}})", kDefault},
        ViewCase{"flags", R"({"display":{"fullscreenStretch":false,"vsync":true,"captureMouse":true,"fpsLimit":144}})",
                 Display{DisplayMode::windowed, 1024, 768, false, 144, true, true}},
        ViewCase{"display_not_object", R"({"display":true,"window":[800]})", kDefault},
        // The game reads the last value of a key written twice, and so do we.
        ViewCase{"key_twice", R"({"window":{"width":800,"height":2,"width":1280},"window":{"width":1280}})",
                 with(DisplayMode::windowed, 1280)},
        ViewCase{"not_an_object", R"([{"window":{"width":800}}])", kDefault},
        ViewCase{"not_json", R"({"window":{"width":800})", kDefault},
        ViewCase{"byte_order_mark", "\xEF\xBB\xBF{\"window\":{\"width\":800}}", kDefault},
        ViewCase{"invalid_utf8", "{\"window\":{\"width\":800},\"n\":\"\xff\"}", kDefault},
        ViewCase{"too_deep", R"({"window":{"width":800},"x":)" + std::string(200, '[') +
                                 std::string(200, ']') + "}",
                 kDefault},
        ViewCase{"hostile_depth", std::string(100000, '['), kDefault}));

TEST(SaveSettingsArgs, AreReadStrictly)
{
    // The unknown member extra is ignored. Strictness applies to the members that are expected,
    // not to additional ones.
    auto good = read_save_settings_args(
        R"({"input":{"game_dir":"/g","display":{"mode":"borderless","width":800,"height":600,)"
        R"("stretch":false,"fps_limit":60,"vsync":true,"capture_mouse":false,"extra":1}}})");
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->game_dir, "/g");
    EXPECT_EQ(good->display, (Display{DisplayMode::borderless, 800, 600, false, 60, true, false}));
    // An absent limit has to stay distinguishable from 0, because save_settings keeps the old rate
    // for the one and stores the other.
    EXPECT_EQ(good->download_limit, std::nullopt);
    auto limited = read_save_settings_args(
        R"({"input":{"game_dir":"/g","download_limit":1048576,"display":{"mode":"windowed","width":800,)"
        R"("height":600,"stretch":false,"fps_limit":60,"vsync":true,"capture_mouse":false}}})");
    ASSERT_TRUE(limited) << limited.error();
    EXPECT_EQ(limited->download_limit, 1048576u);

    // In order: an unknown mode, a missing capture_mouse, a negative width, a null folder with an
    // empty display, a fractional limit, and no input at all. The text with the unknown mode must
    // stay first, since the last check refers to it by index.
    const std::string bad[] = {
        R"({"input":{"game_dir":"/g","display":{"mode":"window","width":800,"height":600,"stretch":false,"fps_limit":60,"vsync":true,"capture_mouse":false}}})",
        R"({"input":{"game_dir":"/g","display":{"mode":"windowed","width":800,"height":600,"stretch":false,"fps_limit":60,"vsync":true}}})",
        R"({"input":{"game_dir":"/g","display":{"mode":"windowed","width":-800,"height":600,"stretch":false,"fps_limit":60,"vsync":true,"capture_mouse":false}}})",
        R"({"input":{"game_dir":null,"display":{}}})",
        R"({"input":{"game_dir":"/g","download_limit":1.5,"display":{"mode":"windowed","width":800,"height":600,"stretch":false,"fps_limit":60,"vsync":true,"capture_mouse":false}}})",
        R"({})",
    };
    for (const auto& text : bad) {
        auto result = read_save_settings_args(text);
        EXPECT_FALSE(result) << text;
        // EXPECT_FALSE does not end the test, so error() is only read when there really is one.
        if (!result) {
            EXPECT_FALSE(result.error().empty());
        }
    }
    // The message has to quote the rejected mode, so that the reason can be told from the error
    // alone.
    EXPECT_NE(read_save_settings_args(bad[0]).error().find("window"), std::string::npos);
}

} // namespace
} // namespace orvane
