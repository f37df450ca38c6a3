/*
 * Tests the state that App shares between threads and the endpoints a development build is given.
 * Settings and the game path are written through App and read back, the update flag is fought over
 * by real threads, and parse_public_key is fed good keys and several spoiled ones.
 */
#include "app/app.hpp"

#include "orvane/build_config.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace orvane {
namespace {

TEST(App, OnlyOneCallerWinsTheUpdatingSwap)
{
    App app("/data", Endpoints{}, Settings{});
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // exchange returns the previous value, so only the thread that turned false into true
            // counts itself; a separate load and store could let several through.
            if (!app.updating.exchange(true)) {
                ++winners;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(winners.load(), 1);
    EXPECT_FALSE(app.can_play.load());
    EXPECT_FALSE(app.game_exe());
}

TEST(App, SettingsChangeUnderTheLock)
{
    App app("/data", Endpoints{}, Settings{});
    app.with_settings([](Settings& s) { s.lang = "en"; });
    EXPECT_EQ(app.settings().lang, "en");
    app.set_game_exe("bin/game.exe");
    EXPECT_EQ(app.game_exe(), std::optional<std::string>("bin/game.exe"));
}

TEST(Endpoints, DevelopmentBuildsUseLoopbackOnly)
{
    const Endpoints e = Endpoints::from_build();
    ASSERT_FALSE(e.mirrors.empty());
    for (const auto& url : e.mirrors) {
        // rfind from position 0 can match only at the start, which makes it a prefix test.
        EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0U) << url;
    }
    ASSERT_EQ(e.site_bases.size(), 1U);
    EXPECT_EQ(e.site_bases[0].rfind("http://127.0.0.1:", 0), 0U);
    EXPECT_EQ(e.game_server, "127.0.0.1");
    EXPECT_EQ(e.game_port, 2600);
    EXPECT_EQ(e.manifest_key.has_value(), !build::kManifestKeyHex.empty());
}

TEST(Endpoints, PublicKeyNeedsExactly64HexDigits)
{
    const std::string good = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    auto key = parse_public_key(good);
    ASSERT_TRUE(key);
    // Digits are read in pairs, left to right: d7 becomes byte 0 and 1a byte 31.
    EXPECT_EQ((*key)[0], 0xd7);
    EXPECT_EQ((*key)[31], 0x1a);
    EXPECT_TRUE(parse_public_key("D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A"));
    EXPECT_FALSE(parse_public_key(good.substr(1)));
    EXPECT_FALSE(parse_public_key(good + "0"));
    EXPECT_FALSE(parse_public_key("g" + good.substr(1)));
    EXPECT_FALSE(parse_public_key(""));
}

} // namespace
} // namespace orvane
