/*
 * Runs the HTTP client against a local FixtureServer whose routes can redirect, stall, cut the
 * body short or stay silent, and checks the answer or the Failure kind the caller gets. Two
 * outcomes are kept apart: an error status is a response with a head, while a transfer that
 * breaks, exceeds a limit or is stopped is an error. get collects the body and stream hands it on
 * in chunks, both steered by the same options. Proxy tests add a LoopbackProxy and set environment
 * variables through ScopedEnv; TLS tests make their certificates in a temporary folder.
 */
#include "base/http.hpp"

#include "base/http_roots.hpp"
#include "support/fixture_server.hpp"
#include "support/loopback_proxy.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_files.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using http::Failure;
using test::FixtureServer;
using test::Route;

// Passes the proxies explicitly, none by default, whereas the test of HTTP_PROXY calls
// Client::create without arguments so that the environment is used.
std::shared_ptr<http::Client> make_client(http::Config config = {}, http::Proxies proxies = {})
{
    auto client = http::Client::create(std::move(config), std::move(proxies));
    EXPECT_TRUE(client.has_value());
    return *client;
}

std::string bytes(std::size_t n)
{
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // The value depends on the position, so a body that starts at the wrong offset shows: byte
        // 600 is c, since 600 % 26 = 2, while byte 0 is a.
        out[i] = static_cast<char>('a' + i % 26);
    }
    return out;
}

/// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
public:
    void set(const char* name, const char* value)
    {
        const char* old = std::getenv(name);
        // Copied before the change, as setenv may invalidate the old pointer. nullopt records that
        // the variable was not set, which is different from set but empty.
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        // Null means the variable is to be absent, not empty.
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        // Undone in reverse, so a name set twice ends with the value it had before the first call.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(HttpClient, SendsItsUserAgentOnEveryHopAndFollowsThreeRedirects)
{
    FixtureServer server;
    server.serve("/data", "payload");
    server.redirect_chain("/r", 3, "/data");
    auto client = make_client();

    auto response = client->get(server.url("/r"));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->head.status, 200);
    EXPECT_EQ(response->body, "payload");
    EXPECT_EQ(response->head.content_type, "application/octet-stream");

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4U); // three redirects and the target
    for (const auto& request : seen) {
        EXPECT_EQ(request.header("User-Agent"), "OrvaneLauncher/1.1.0") << request.path;
        // Nothing may ask the server to compress: objects are stored as they come.
        EXPECT_EQ(request.header("Accept-Encoding"), std::nullopt);
    }
}

TEST(HttpClient, FailsOnTheFourthRedirectInARow)
{
    FixtureServer server;
    server.serve("/data", "payload");
    server.redirect_chain("/r", 4, "/data");
    auto client = make_client();

    auto response = client->get(server.url("/r"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, Failure::redirects);
    // The target is not asked at all: the client stops at the fourth redirect without following
    // it.
    EXPECT_TRUE(server.requests("/data").empty());

    // A redirect may not lead away from HTTP.
    server.set("/to-file", Route{.location = "file:///etc/passwd"});
    auto elsewhere = client->get(server.url("/to-file"));
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().kind, Failure::network);
}

TEST(HttpClient, AnswersErrorStatusesWithTheirHeadOnly)
{
    FixtureServer server;
    server.set("/missing", Route{.status = 404, .body = bytes(5000)});
    auto client = make_client();

    // The cap is smaller than the error page: the status must still come through.
    auto response = client->get(server.url("/missing"), {.max_body = 10});
    // An error status counts as a response, so callers must look at head.status before they use
    // the body, which is empty here.
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->head.status, 404);
    EXPECT_EQ(response->head.reason, "Not Found");
    EXPECT_TRUE(response->body.empty());
    EXPECT_EQ(http::status_text(404), "HTTP 404 Not Found");
    EXPECT_EQ(http::status_text(503), "HTTP 503 Service Unavailable");
    EXPECT_EQ(http::status_text(599), "HTTP 599");
}

TEST(HttpClient, AsksForTheRestFromAnOffset)
{
    FixtureServer server;
    const std::string object = bytes(1000);
    server.serve("/object", object);
    server.set("/stubborn", Route{.body = object, .ignore_range = true});
    auto client = make_client();

    auto partial = client->get(server.url("/object"), {.range_from = 600});
    ASSERT_TRUE(partial) << partial.error().text;
    // Bytes 600 to 999 of 1000 make 400, and content_length is the length of this part, not of the
    // object.
    EXPECT_EQ(partial->head.status, 206);
    EXPECT_EQ(partial->body, object.substr(600));
    EXPECT_EQ(partial->head.content_length, 400U);
    EXPECT_EQ(partial->head.content_range, "bytes 600-999/1000");
    EXPECT_EQ(server.requests("/object").at(0).range, "bytes=600-");

    auto whole = client->get(server.url("/stubborn"), {.range_from = 600});
    ASSERT_TRUE(whole) << whole.error().text;
    // Status 200 instead of 206 tells the caller that the body starts at byte 0; adding it to the
    // first 600 bytes would spoil the object.
    EXPECT_EQ(whole->head.status, 200);
    EXPECT_EQ(whole->body, object);

    auto fresh = client->get(server.url("/object"));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(server.requests("/object").at(1).range, std::nullopt);
}

TEST(HttpClient, RefusesBodiesOverTheCap)
{
    FixtureServer server;
    server.serve("/exact", bytes(4096));
    server.serve("/over", bytes(4097));
    // A chunked body announces no length, so the limit can be noticed only by counting what
    // arrives.
    server.set("/over-chunked", Route{.body = bytes(50'000), .chunked = true});
    auto client = make_client();

    auto exact = client->get(server.url("/exact"), {.max_body = 4096});
    ASSERT_TRUE(exact) << exact.error().text;
    EXPECT_EQ(exact->body.size(), 4096U);

    for (const char* path : {"/over", "/over-chunked"}) {
        std::size_t delivered = 0;
        auto over = client->stream(
            server.url(path), {.max_body = 4096}, nullptr, [&](std::string_view chunk) {
                delivered += chunk.size();
                return true;
            });
        ASSERT_FALSE(over) << path;
        EXPECT_EQ(over.error(), (http::Error{Failure::too_large, "too large"})) << path;
        // The receiver gets no more than the cap, even though the transfer is refused in the end.
        EXPECT_LE(delivered, 4096U) << path;
    }
}

TEST(HttpClient, StreamsTheBodyAndStopsWhenTheReceiverSaysSo)
{
    FixtureServer server;
    const std::string object = bytes(300'000);
    server.serve("/object", object);
    auto client = make_client();

    std::string received;
    // The first callback sees the head and decides whether the body is wanted; the second takes
    // the chunks and returns false to stop.
    auto head = client->stream(
        server.url("/object"), {},
        [](const http::Head& h) { return h.status == 200; },
        [&](std::string_view chunk) {
            received.append(chunk);
            return true;
        });
    ASSERT_TRUE(head) << head.error().text;
    EXPECT_EQ(head->content_length, object.size());
    EXPECT_EQ(received, object);

    // Stopping from the chunk callback is an error of its own kind, unlike declining at the head,
    // which is a success below.
    auto aborted = client->stream(server.url("/object"), {}, nullptr,
                                  [](std::string_view) { return false; });
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().kind, Failure::aborted);

    bool body_seen = false;
    server.status("/gone", 410, "gone for good");
    auto declined = client->stream(
        server.url("/gone"), {}, [](const http::Head&) { return false; },
        [&](std::string_view) { return body_seen = true; });
    ASSERT_TRUE(declined);
    EXPECT_EQ(declined->status, 410);
    EXPECT_FALSE(body_seen);
}

/// The download engine resumes from what it was handed, so bytes gathered for a
/// larger piece must not be lost when the transfer breaks off.
TEST(HttpClient, StreamHandsOnEveryByteThatArrivedBeforeAFailure)
{
    FixtureServer server;
    const std::string object = bytes(1000);
    server.set("/cut", Route{.body = object, .cut_after = 990});
    server.set("/stuck", Route{.body = object, .stall_after = 10, .stall_for = 60s});
    auto client = make_client();

    // The second number is how many bytes the server sends before it cuts the connection or falls
    // silent.
    const std::pair<const char*, std::size_t> cases[] = {{"/cut", 990}, {"/stuck", 10}};
    for (const auto& [path, arrived] : cases) {
        std::string received;
        auto head = client->stream(server.url(path), {.stall = 700ms}, nullptr,
                                   [&](std::string_view chunk) {
                                       received.append(chunk);
                                       return true;
                                   });
        ASSERT_FALSE(head) << path;
        EXPECT_EQ(received, object.substr(0, arrived)) << path;
    }
}

TEST(HttpClient, GivesUpOnAStalledBodyButWaitsOutAShortPause)
{
    FixtureServer server;
    server.set("/stuck", Route{.body = bytes(100), .stall_after = 10, .stall_for = 60s});
    server.set("/pause", Route{.body = bytes(100), .stall_after = 10, .stall_for = 300ms});
    auto client = make_client();

    const auto start = std::chrono::steady_clock::now();
    auto stuck = client->get(server.url("/stuck"), {.stall = 700ms});
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error(), (http::Error{Failure::stalled, "stalled"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s); // not the server's minute

    // The limit is on silence: a pause of 300 ms is within 3 s, and the rest of the body then
    // arrives.
    auto paused = client->get(server.url("/pause"), {.stall = 3s});
    ASSERT_TRUE(paused) << paused.error().text;
    EXPECT_EQ(paused->body, bytes(100));
}

TEST(HttpClient, StallLimitAlsoCoversAServerThatNeverAnswers)
{
    FixtureServer server;
    server.set("/silent", Route{.body = "late", .delay = 60s});
    auto client = make_client();

    // Nothing arrives at all here, not even a head, so the stall limit has to cover the wait for
    // the answer too.
    auto silent = client->get(server.url("/silent"), {.stall = 700ms});
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, Failure::stalled);
}

TEST(HttpClient, ReportsBrokenTransfers)
{
    FixtureServer server;
    server.set("/short", Route{.body = bytes(1000), .cut_after = 990});
    server.set("/drop", Route{.drop = true});
    server.set("/slow", Route{.body = "late", .delay = 60s});
    auto client = make_client();

    struct Case {
        const char* path;
        http::Options options;
        Failure kind;
    };
    // /slow is delayed like /silent above, but here timeout runs out instead of stall, and the
    // kind tells the two limits apart.
    const Case cases[] = {
        {"/short", {}, Failure::network},
        {"/drop", {}, Failure::network},
        {"/slow", {.timeout = 300ms}, Failure::timeout},
    };
    for (const auto& c : cases) {
        auto response = client->get(server.url(c.path), c.options);
        ASSERT_FALSE(response) << c.path;
        EXPECT_EQ(response.error().kind, c.kind) << c.path << ": " << response.error().text;
        EXPECT_FALSE(response.error().text.empty()) << c.path;
    }

    // Nobody listens on the port of a server that has gone away.
    std::string closed_url;
    {
        // The inner block destroys the server, which gives up its port, while the copied URL
        // remains.
        FixtureServer gone;
        closed_url = gone.url("/x");
    }
    auto refused = client->get(closed_url);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Failure::network);
}

TEST(HttpClient, StopsWhenCancelled)
{
    FixtureServer server;
    server.set("/stuck", Route{.body = bytes(100), .stall_after = 10, .stall_for = 60s});
    auto client = make_client();

    std::stop_source stop;
    // Declared after stop, so it is joined before stop is destroyed. It fires while the server is
    // in the middle of its 60 seconds of silence, so the client must notice the request without
    // any data coming in.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    auto response = client->get(server.url("/stuck"), {.stop = stop.get_token()});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, Failure::cancelled);
}

TEST(HttpClient, ServesManyThreadsAtOnce)
{
    FixtureServer server;
    for (int i = 0; i < 4; ++i) {
        // Each object has its own length, so an answer given to the wrong thread is noticed.
        server.serve("/o" + std::to_string(i), bytes(20'000 + i));
    }
    auto client = make_client();

    std::atomic<int> good{0};
    {
        // Leaving this block joins the threads, so the count is final when it is compared with 6 ×
        // 5 = 30.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 5; ++i) {
                    // Spreads the threads over the four objects: thread 5 asks for 1, 2, 3, 0 and
                    // 1.
                    const int n = (t + i) % 4;
                    auto r = client->get(server.url("/o" + std::to_string(n)));
                    if (r && r->body == bytes(20'000 + n)) {
                        ++good;
                    }
                }
            });
        }
    }
    EXPECT_EQ(good.load(), 30);
}

TEST(HttpProxy, ReadsBothSpellingsLowerCaseFirst)
{
    struct Case {
        const char* lower;
        const char* upper;
        const char* expected;
    };
    // An empty lower-case variable counts as not set and the upper-case one is used; with neither
    // set the result is an empty string.
    const Case cases[] = {
        {nullptr, "http://upper:1", "http://upper:1"},
        {"http://lower:1", nullptr, "http://lower:1"},
        {"http://lower:1", "http://upper:1", "http://lower:1"},
        {"", "http://upper:1", "http://upper:1"},
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set("http_proxy", c.lower);
        env.set("HTTP_PROXY", c.upper);
        env.set("https_proxy", c.lower);
        env.set("HTTPS_PROXY", c.upper);
        env.set("no_proxy", c.lower);
        env.set("NO_PROXY", c.upper);
        const auto proxies = http::proxies_from_environment();
        EXPECT_EQ(proxies.http, c.expected);
        EXPECT_EQ(proxies.https, c.expected);
        EXPECT_EQ(proxies.no_proxy, c.expected);
    }
}

TEST(HttpProxy, UpperCaseHttpProxyCarriesPlainRequests)
{
    FixtureServer server;
    server.serve("/news", "through the proxy");
    test::LoopbackProxy proxy;
    ScopedEnv env;
    env.set("http_proxy", nullptr);
    env.set("HTTP_PROXY", proxy.url().c_str());
    env.set("no_proxy", nullptr);
    env.set("NO_PROXY", nullptr);
    auto client = http::Client::create();
    ASSERT_TRUE(client);

    auto response = (*client)->get(server.url("/news"));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "through the proxy");
    ASSERT_EQ(proxy.request_lines().size(), 1U);
    // A proxy is sent the full URL in the request line, a server normally just the path; the exact
    // line proves the way the request took.
    EXPECT_EQ(proxy.request_lines()[0], "GET " + server.url("/news") + " HTTP/1.1");
    EXPECT_EQ(server.requests("/news").at(0).header("User-Agent"), "OrvaneLauncher/1.1.0");
}

TEST(HttpProxy, ChoosesBySchemeAndHonoursNoProxy)
{
    FixtureServer server;
    server.serve("/x", "direct");
    test::LoopbackProxy proxy;

    // Only an HTTPS proxy: a plain request goes direct.
    auto https_only = make_client({}, {.https = proxy.url()});
    auto direct = https_only->get(server.url("/x"));
    ASSERT_TRUE(direct) << direct.error().text;

    // The host is exempt.
    auto exempt = make_client({}, {.http = proxy.url(), .no_proxy = "127.0.0.1"});
    auto also_direct = exempt->get(server.url("/x"));
    ASSERT_TRUE(also_direct) << also_direct.error().text;

    // Checked after both requests: the proxy saw neither and the server saw two.
    EXPECT_TRUE(proxy.request_lines().empty());
    EXPECT_EQ(server.requests("/x").size(), 2U);
}

class HttpTls : public ::testing::Test {
protected:
    test::TempDir dir;
    // Must stay below dir, whose path it uses: members are initialised in the order they are
    // declared. The fixture is built anew for each test, and so are the certificates.
    test::TlsSet tls = test::make_tls_set(dir.path());
};

TEST_F(HttpTls, RefusesASelfSignedServer)
{
    FixtureServer server(tls.self_signed);
    server.serve("/x", "secret");
    auto client = make_client();

    auto response = client->get(server.url("/x"));
    ASSERT_FALSE(response);
    // The kind is tls rather than network, so a caller can tell a distrusted certificate from a
    // lost connection.
    EXPECT_EQ(response.error().kind, Failure::tls) << response.error().text;
}

TEST_F(HttpTls, TrustsOnlyTheGivenRoots)
{
    FixtureServer server(tls.signed_by_authority);
    server.serve("/x", "hello over tls");

    // The embedded Mozilla set does not know the test authority.
    auto builtin = make_client();
    auto refused = builtin->get(server.url("/x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Failure::tls);

    // Server and URL are as before, so the given roots are what explains the success.
    auto trusting = make_client({.roots_pem = test::read(tls.authority)});
    auto response = trusting->get(server.url("/x"));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "hello over tls");
}

TEST(HttpRoots, EmbedsTheMozillaSet)
{
    const std::string_view roots = http::embedded_roots();
    std::size_t count = 0;
    // Searching on from at + 1 steps past the match just counted; from at it would find the same
    // one for ever.
    for (auto at = roots.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = roots.find("-----BEGIN CERTIFICATE-----", at + 1)) {
        ++count;
    }
    EXPECT_GE(count, 100U);
}

} // namespace
} // namespace orvane
