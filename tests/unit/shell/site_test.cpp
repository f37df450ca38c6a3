/*
 * Checks the language and site commands together with the URL test that guards the second.
 * `set_lang` changes the app's settings and stores them in the data folder; `open_site` picks or
 * checks an address and hands it to an opener passed in by the caller, so no browser starts here.
 * A refusal must leave no trace, neither a data folder nor a call to the opener.
 */
#include "shell/site.hpp"

#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// The base has no trailing slash, so the character after it decides: the end of the text or `/`
// passes, while `.`, `x`, `:` and `@` would continue or change the host.
const std::vector<std::string> kBases{"https://taldrenor.example"};

App make_app(const std::filesystem::path& data_dir, Settings settings = {})
{
    Endpoints endpoints;
    endpoints.site_bases = kBases;
    return App(data_dir, std::move(endpoints), std::move(settings));
}

TEST(Site, IsSiteUrlComparesByteForByte)
{
    struct Case {
        const char* url;
        bool site;
    };
    // Nothing is parsed or normalised. Capital letters and an explicit port 443 are refused
    // although a browser would reach the same host.
    const Case cases[] = {
        {"https://taldrenor.example", true},
        {"https://taldrenor.example/", true},
        {"https://taldrenor.example/news/12", true},
        {"https://taldrenor.example/es?page=2#top", true},
        {"https://taldrenor.example.evil.test/", false},
        {"https://taldrenor.examplex", false},
        {"https://taldrenor.example:443/", false},
        {"https://taldrenor.example@evil.test/", false},
        {"http://taldrenor.example/", false},
        {"HTTPS://taldrenor.example/", false},
        {"https://Taldrenor.example/", false},
        {"https://taldrenor.exampl", false},
        {" https://taldrenor.example/", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_site_url(c.url, kBases), c.site) << c.url;
    }
    // With no bases there is nothing to match, so even a good address is refused.
    EXPECT_FALSE(is_site_url("https://taldrenor.example/", {}));
}

TEST(Site, SetLangAcceptsExactlyEsAndEnAndStoresIt)
{
    test::TempDir dir;
    App app = make_app(dir / "data");
    // Only the exact text counts: not other case, a trailing space, a prefix or a longer word.
    for (const char* bad : {"ES", "fr", "", "en ", "e", "english"}) {
        const auto result = set_lang(app, bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error(), UpdateError::invalid("lang")) << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "a refused language writes nothing";
    EXPECT_EQ(app.settings().lang, "es");

    ASSERT_TRUE(set_lang(app, "en"));
    EXPECT_EQ(app.settings().lang, "en");
    // It survives a restart.
    EXPECT_EQ(load_settings(dir / "data").lang, "en");
}

TEST(Site, SetLangKeepsTheLanguageWhenTheWriteFails)
{
    test::TempDir dir;
    // A plain file in the middle of the path makes creating the folder fail for any user, even one
    // whom permissions would not stop.
    test::write(dir / "file", "a file where the data folder should be");
    App app = make_app(dir / "file" / "data");
    const auto result = set_lang(app, "en");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "io");
    // The app started with `es`, so the new language is in effect in memory although the call
    // failed. An `io` error does not mean that nothing changed.
    EXPECT_EQ(app.settings().lang, "en");
}

TEST(Site, OpenSiteOpensTheSiteOrRefusesWithoutOpening)
{
    test::TempDir dir;
    Settings english;
    // Differs from the default `es`, so the `/en` address proves that the setting is used.
    english.lang = "en";
    App app = make_app(dir.path(), english);
    std::vector<std::string> opened;
    const UrlOpener opener = [&](const std::string& url) -> tl::expected<void, std::string> {
        opened.push_back(url);
        return {};
    };

    struct Case {
        std::optional<std::string> url;
        std::optional<std::string> opens; // nothing: refused with "not the site"
    };
    const Case cases[] = {
        {std::nullopt, "https://taldrenor.example/en"},
        {"https://taldrenor.example", "https://taldrenor.example"},
        {"https://taldrenor.example/news/12", "https://taldrenor.example/news/12"},
        {"https://taldrenor.examplex/news", std::nullopt},
        {"http://taldrenor.example/news", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"https://evil.test/", std::nullopt},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so a refused one can be shown to have opened nothing.
        opened.clear();
        const auto result = open_site(app, c.url, opener);
        if (c.opens) {
            EXPECT_TRUE(result) << c.url.value_or("null");
            EXPECT_EQ(opened, std::vector<std::string>{*c.opens});
        } else {
            // Only cases that carry an address are refused, so `url` holds a value here.
            ASSERT_FALSE(result) << *c.url;
            EXPECT_EQ(result.error(), UpdateError::invalid("not the site"));
            EXPECT_TRUE(opened.empty()) << *c.url;
        }
    }

    const UrlOpener failing = [](const std::string&) -> tl::expected<void, std::string> {
        return tl::unexpected(std::string("no browser"));
    };
    const auto result = open_site(app, std::nullopt, failing);
    ASSERT_FALSE(result);
    // The opener's error text becomes the detail under the same code as a refused address; only
    // the detail tells the two apart.
    EXPECT_EQ(result.error(), UpdateError::invalid("no browser"));
}

} // namespace
} // namespace orvane
