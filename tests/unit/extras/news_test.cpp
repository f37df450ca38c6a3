/*
 * Runs the news fetch against local HTTP servers and compares the cleaned items it returns. A
 * table of answers covers parsing, trimming and link checks with one server each; separate tests
 * cover moving on to the next base, the language in the query, the time limit and the command
 * built on App. A refused answer shows up as an empty list, not as an error.
 */
#include "extras/news.hpp"

#include "app/app.hpp"
#include "base/http.hpp"
#include "extras/site_url.hpp"
#include "support/fixture_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::FixtureServer;
using test::Route;

constexpr const char* kPath = "/api/launcher/news";

/// A fresh client per test, made after the servers so that it goes first and closes
/// its kept-alive connections before they stop.
std::shared_ptr<http::Client> make_client() { return *http::Client::create({}, {}); }

// The count is of repetitions, not bytes: 200 times "é" is 200 code points but 400 bytes.
std::string repeat(std::string_view s, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

/// An answer whose text mentions the base as "BASE", replaced by the fixture's own.
struct Case {
    const char* name;
    std::string body;
    std::vector<NewsItem> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it the parameter would be printed in GoogleTest's own fallback form instead of by name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NewsAnswers : public ::testing::TestWithParam<Case> {};

// The server's address is known only once it runs, so the table holds a placeholder. The search
// goes on behind the inserted text, so a base that itself contained the word could not loop
// forever.
std::string with_base(std::string text, const std::string& base)
{
    for (auto at = text.find("BASE"); at != std::string::npos; at = text.find("BASE", at)) {
        text.replace(at, 4, base);
        at += base.size();
    }
    return text;
}

TEST_P(NewsAnswers, AreCheckedAndCleaned)
{
    FixtureServer server;
    const std::string base = server.url();
    server.set(kPath, Route{.body = with_base(GetParam().body, base), .content_type = "application/json"});

    // GetParam() is const, so the links are filled in on a copy.
    std::vector<NewsItem> expected = GetParam().expected;
    for (auto& item : expected) {
        item.url = with_base(item.url, base);
    }
    const std::vector<std::string> bases{base};
    auto client = make_client();
    EXPECT_EQ(fetch_news(*client, bases, "es"), expected);
}

// The empty defaults match what the fetch returns for a summary or link that is absent or dropped.
NewsItem item(std::string date, std::string title, std::string summary = {}, std::string url = {})
{
    return {std::move(date), std::move(title), std::move(summary), std::move(url)};
}

// Trailing spaces are valid JSON white space, so padding changes the size of an answer and not its
// meaning.
std::string padded(std::string s, std::size_t size)
{
    s.resize(size, ' ');
    return s;
}

const std::string kLongTitle = repeat("é", 200);
// 301 characters with the slash, too long for a link: the item stays and its url comes back empty.
const std::string kLongUrlPath = "/" + repeat("a", 300);

// Three outcomes are told apart. Text that is too long or holds control characters is cleaned: 300
// x with a newline after each lose the newlines first, then are cut to 280. A bad or foreign link
// is emptied while its item stays; BASE0/x begins with the base's text and is still foreign, so a
// plain prefix match is not enough. A wrong shape, type or size voids the whole answer, even when
// other items are good. The size limit is inclusive: 262144 bytes pass, 262145 do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewsAnswers,
    ::testing::Values(
        Case{"empty", " [ ] \n", {}},
        Case{"first_three_of_five",
             R"([{"date":"1","title":"a"},{"date":"2","title":"b"},{"date":"3","title":"c"},
                 {"date":"4","title":"d"},{"date":"5","title":"e"}])",
             {item("1", "a"), item("2", "b"), item("3", "c")}},
        Case{"two", R"([{"date":"1","title":"a","summary":"s"},{"date":"2","title":"b"}])",
             {item("1", "a", "s"), item("2", "b")}},
        Case{"array_form",
             R"([["d","t","s","/n/1"],{"title":"t2","date":"d2","extra":{"x":[1]}}])",
             {item("d", "t", "s", "BASE/n/1"), item("d2", "t2")}},
        Case{"title_cut_to_120_code_points",
             R"([{"date":"d","title":")" + kLongTitle + R"("}])",
             {item("d", repeat("é", 120))}},
        Case{"control_characters_dropped_and_not_counted",
             "[{\"date\":\"1\\u0000\\u001f2\",\"title\":\"a\\nb\\tc\\r\\u007f\\u0085\\u009fd\","
             "\"summary\":\"" + repeat("x\\n", 300) + "\"}]",
             {item("12", "abcd", repeat("x", 280))}},
        Case{"urls",
             R"([{"date":"1","title":"a","url":"/news/12"},
                 {"date":"2","title":"b","url":"BASE"},
                 {"date":"3","title":"c","url":"BASE/x?y=1"}])",
             {item("1", "a", "", "BASE/news/12"), item("2", "b", "", "BASE"),
              item("3", "c", "", "BASE/x?y=1")}},
        Case{"foreign_urls_dropped",
             R"([{"date":"1","title":"a","url":"//evil.example/x"},
                 {"date":"2","title":"b","url":"https://evil.example/x"},
                 {"date":"3","title":"c","url":"BASE0/x"}])",
             {item("1", "a"), item("2", "b"), item("3", "c")}},
        Case{"bad_urls_dropped",
             R"([{"date":"1","title":"a","url":")" + kLongUrlPath + R"("},
                 {"date":"2","title":"b","url":"BASE/a\u0007b"},
                 {"date":"3","title":"c","url":"news"}])",
             {item("1", "a"), item("2", "b"), item("3", "c")}},
        Case{"missing_title_voids_everything",
             R"([{"date":"1","title":"a"},{"date":"2"}])", {}},
        Case{"null_field", R"([{"date":"1","title":"a","summary":null}])", {}},
        Case{"number_field", R"([{"date":1,"title":"a"}])", {}},
        Case{"key_twice", R"([{"date":"1","title":"a","title":"b"}])", {}},
        Case{"too_many_array_members", R"([["d","t","s","u","x"]])", {}},
        Case{"not_an_array", R"({"date":"1","title":"a"})", {}},
        Case{"trailing_text", R"([{"date":"1","title":"a"}] x)", {}},
        Case{"html", "<!doctype html><html><body>news</body></html>", {}},
        Case{"deep_nesting",
             R"([{"date":"1","title":"a","x":)" + std::string(100000, '[') +
                 std::string(100000, ']') + "}]",
             {}},
        Case{"exactly_256_kib", padded(R"([{"date":"1","title":"a"}])", 262144),
             {item("1", "a")}},
        Case{"over_256_kib", padded(R"([{"date":"1","title":"a"}])", 262145), {}}));

TEST(News, MovesToTheNextBaseAndMakesLinksAbsoluteWithIt)
{
    FixtureServer broken;
    FixtureServer missing;
    FixtureServer good;
    // The body is valid news on purpose: a fetch that ignored the status would return "from 500".
    broken.status(kPath, 500, R"([{"date":"1","title":"from 500"}])");
    missing.status(kPath, 404);
    good.set(kPath, Route{.body = R"([{"date":"1","title":"ok","url":"/n"}])"});
    const std::vector<std::string> bases{broken.url(), missing.url(), good.url()};
    auto client = make_client();

    // The relative link must be joined to the base that answered, not to the first one in the
    // list.
    EXPECT_EQ(fetch_news(*client, bases, "en"),
              std::vector<NewsItem>{item("1", "ok", "", good.url() + "/n")});
    // Exactly one request each: a failing base is left at once, without a retry.
    EXPECT_EQ(broken.requests(kPath).size(), 1U);
    EXPECT_EQ(missing.requests(kPath).size(), 1U);
}

TEST(News, AsksForEnglishOnlyForExactlyEn)
{
    FixtureServer server;
    server.serve(kPath, "[]");
    const std::vector<std::string> bases{server.url()};
    auto client = make_client();
    // The match is exact, so "EN", the empty string and an unsupported language all ask for
    // Spanish.
    for (const char* lang : {"en", "EN", "es", "fr", ""}) {
        (void)fetch_news(*client, bases, lang);
    }
    std::vector<std::string> targets;
    for (const auto& request : server.requests()) {
        targets.push_back(request.target);
    }
    const std::string en = std::string(kPath) + "?lang=en";
    const std::string es = std::string(kPath) + "?lang=es";
    // Five targets for five calls also show that no answer is reused from an earlier call.
    EXPECT_EQ(targets, (std::vector<std::string>{en, es, es, es, es}));
}

TEST(News, GivesUpOnASlowAnswerAfterSixSeconds)
{
    FixtureServer server;
    // The stall is ten times the expected limit, so a return within the bounds below means that
    // the fetch gave up by itself.
    server.set(kPath, Route{.body = R"([{"date":"1","title":"late"}])", .stall_after = 5,
                            .stall_for = 60s});
    const std::vector<std::string> bases{server.url()};
    auto client = make_client();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(fetch_news(*client, bases, "es").empty());
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound allows 100 ms of timer slack; the upper one is loose for slow machines but
    // still half the stall.
    EXPECT_GE(took, 5900ms);
    EXPECT_LT(took, 30s);
}

TEST(News, CommandUsesTheAppsClientAndSite)
{
    FixtureServer server;
    server.serve(kPath, R"([{"date":"d","title":"t","summary":"s","url":"/u"}])");
    test::TempDir dir;
    Endpoints endpoints;
    endpoints.site_bases = {server.url()};
    // The client is built as an argument here, after the server, which keeps the order that
    // make_client asks for.
    App app(dir.path(), endpoints, Settings{}, make_client());

    const auto items = news(app, NewsArgs{"en"});
    EXPECT_EQ(to_json(items), R"([{"date":"d","title":"t","summary":"s","url":")" + server.url() +
                                  R"(/u"}])");
    EXPECT_EQ(to_json({}), "[]");

    // Unknown members are ignored, but a null language is refused rather than read as empty.
    auto args = json::read<NewsArgs>(R"({"lang":"en","other":1})");
    ASSERT_TRUE(args);
    EXPECT_EQ(args->lang, "en");
    EXPECT_FALSE(json::read<NewsArgs>(R"({"lang":null})"));
}

} // namespace
} // namespace orvane
