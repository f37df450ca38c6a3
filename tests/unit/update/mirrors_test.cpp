/*
 * Runs the manifest fetch against loopback servers and checks which mirror wins or which error
 * comes out. A signed envelope is served as is, edited, padded, delayed or stale, and the mirror
 * list is walked in order until one answer is accepted. One key signs and verifies throughout, so
 * a signature error can only come from an edited envelope. The remaining tests cover the serial
 * comparison and the reordering that puts the serving mirror first for later runs.
 */
#include "update/mirrors.hpp"

#include "base/crypto.hpp"
#include "base/http.hpp"
#include "support/fixture_server.hpp"
#include "support/signing.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::FixtureServer;
using test::Route;

const test::SigningKey kKey = test::SigningKey::from_seed(3);

std::string envelope(std::uint64_t serial = 4)
{
    // The hash is only 64 hex digits of the right shape. No object is downloaded here, so it need
    // not match any content.
    const std::string payload = R"({"schema":2,"serial":)" + std::to_string(serial) +
                                R"(,"client":{"version":"2.0"},"game_exe":"g.exe","files":[{"path":"g.exe","sha256":")" +
                                std::string(64, 'e') + R"(","size":1}]})";
    return test::make_envelope(payload, kKey);
}

/// The base URL of a server that has gone away: connections are refused.
std::string closed_mirror()
{
    // The URL is built while the server still holds its port. The server is destroyed on return,
    // so the address is well formed but nobody listens there.
    FixtureServer gone;
    return gone.url("/gone");
}

std::shared_ptr<http::Client> client()
{
    // Built on the first call and then shared by the tests in this process.
    static auto shared = *http::Client::create({}, {});
    return shared;
}

Result<FetchedManifest> fetch(const std::vector<std::string>& mirrors, std::chrono::milliseconds limit = 20s)
{
    return fetch_manifest(*client(), mirrors, kKey.public_key, limit);
}

TEST(FetchManifest, FallbackServesWhenThePrimaryIsDown)
{
    FixtureServer fallback;
    fallback.serve("/v2/manifest.json", envelope());
    std::vector<std::string> mirrors = {closed_mirror(), fallback.url("/v2")};
    auto fetched = fetch(mirrors);
    ASSERT_TRUE(fetched) << fetched.error().detail();
    EXPECT_EQ(fetched->manifest.serial, 4U);
    EXPECT_EQ(fetched->mirror, fallback.url("/v2"));
    // Copied first, because promote_mirror reorders the vector in place and mirrors[0] is the
    // fallback afterwards.
    const std::string primary = mirrors[0];
    promote_mirror(mirrors, fetched->mirror);
    EXPECT_EQ(mirrors, (std::vector<std::string>{fallback.url("/v2"), primary}));
}

// Without an acceptance rule, each failure replaces the one before it, so the same two mirrors
// give different errors in a different order: forged then closed is offline, closed then forged is
// a signature error.
TEST(FetchManifest, TheLastMirrorsFailureDecides)
{
    FixtureServer primary;
    primary.status("/updates/manifest.json", 404);
    FixtureServer bad;
    // Overwriting four characters in place keeps the length, so the size limit plays no part in
    // the refusal.
    bad.serve("/manifest.json", envelope().replace(20, 4, "AAAA"));
    const std::string closed = closed_mirror();

    auto not_found_then_down = fetch({primary.url("/updates"), closed});
    ASSERT_FALSE(not_found_then_down);
    EXPECT_EQ(not_found_then_down.error().code(), "offline");
    EXPECT_EQ(not_found_then_down.error().detail().find("Not Found"), std::string::npos)
        << "the fallback's connection failure is reported, not the primary's 404: "
        << not_found_then_down.error().detail();

    auto forged_then_down = fetch({bad.url(), closed});
    ASSERT_FALSE(forged_then_down);
    EXPECT_EQ(forged_then_down.error().code(), "offline");

    auto down_then_forged = fetch({closed, bad.url()});
    ASSERT_FALSE(down_then_forged);
    EXPECT_EQ(down_then_forged.error(), UpdateError::signature());

    auto only_not_found = fetch({primary.url("/updates")});
    EXPECT_EQ(only_not_found.error(), UpdateError::offline("HTTP 404 Not Found"));
    // This server was asked in the first run and in the last one, which makes two requests. A
    // retry within a run would raise the count.
    EXPECT_EQ(primary.requests("/updates/manifest.json").size(), 2U) << "one attempt per mirror and run";
}

TEST(FetchManifest, EightMebibytesAndNotOneByteMore)
{
    // Whitespace after the envelope is allowed, so a valid one can be padded to size.
    std::string exact = envelope();
    exact.resize(kMaxEnvelope, ' ');
    FixtureServer server;
    server.serve("/ok/manifest.json", exact);
    server.serve("/big/manifest.json", exact + " ");
    // A chunked response announces no Content-Length, so the limit has to hold while the body is
    // being read, not just against a header.
    server.set("/chunked/manifest.json", Route{.body = exact + " ", .chunked = true});

    // The limit is inclusive: exactly kMaxEnvelope bytes pass, and one more space is refused
    // below.
    EXPECT_TRUE(fetch({server.url("/ok")}));
    for (const char* base : {"/big", "/chunked"}) {
        auto result = fetch({server.url(base)});
        ASSERT_FALSE(result) << base;
        EXPECT_EQ(result.error(), UpdateError::manifest("too large")) << base;
    }
}

TEST(FetchManifest, SlowMirrorIsOfflineAfterTheLimit)
{
    FixtureServer slow;
    // The delay is far above the 300 ms limit passed below, so the time runs out before the answer
    // is sent.
    slow.set("/manifest.json", Route{.body = envelope(), .delay = 2s});
    auto result = fetch({slow.url()}, 300ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "offline");
}

/// Mirrors that lag behind (a cache a re-sign behind, a frozen copy) answer with a
/// verified release the run must not take; the walk passes them over, and when nobody
/// serves a current one, the stale answer is the outcome rather than silence.
TEST(FetchManifest, MirrorsBehindTheMarkArePassedOver)
{
    // Lies 100,000,000 after the expiry of the /expired manifest. The other envelopes carry no
    // expiry, so for them only serial and signature count.
    constexpr std::int64_t kNow = 1'900'000'000;
    FixtureServer server;
    server.serve("/behind/manifest.json", envelope(4));
    server.serve("/current/manifest.json", envelope(5));
    server.serve("/newer/manifest.json", envelope(6));
    const std::string expired_payload =
        R"({"schema":2,"serial":7,"expires":1800000000,"client":{"version":"2.0"},"game_exe":"g.exe","files":[{"path":"g.exe","sha256":")" +
        std::string(64, 'e') + R"(","size":1}]})";
    server.serve("/expired/manifest.json", test::make_envelope(expired_payload, kKey));
    // Carries serial 5, which would be accepted, so the broken signature alone is the reason for
    // refusal.
    server.serve("/forged/manifest.json", envelope(5).replace(20, 4, "AAAA"));
    const std::string down = closed_mirror();
    const auto url = [&](const char* base) { return base == nullptr ? down : server.url(base); };

    struct Case {
        const char* what;
        std::vector<const char*> mirrors; // nullptr: a mirror that is down
        const char* served;               // the mirror taken, or nullptr
        // What the walk reports when no mirror is taken. A mirror that is down does not displace
        // an earlier rollback answer, but a later expired or forged one does: behind then down
        // stays rollback, behind then expired becomes expired.
        UpdateError error = UpdateError::rollback();
    };
    const Case cases[] = {
        {"one behind, then the current one", {"/behind", "/current"}, "/current"},
        {"the mark itself is taken", {"/current", "/newer"}, "/current"},
        {"a newer one is taken", {"/newer"}, "/newer"},
        {"only one behind", {"/behind"}, nullptr},
        {"behind, then down", {"/behind", nullptr}, nullptr},
        {"down, then behind", {nullptr, "/behind"}, nullptr},
        {"expired, then behind", {"/expired", "/behind"}, nullptr},
        {"behind, then expired", {"/behind", "/expired"}, nullptr, UpdateError::expired(1'800'000'000)},
        {"behind, then forged", {"/behind", "/forged"}, nullptr, UpdateError::signature()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> mirrors;
        for (const char* base : c.mirrors) {
            mirrors.push_back(url(base));
        }
        std::vector<std::string> passed;
        int clock_reads = 0;
        // The mark is 5: serial 4 is behind it, 5 equals it and is taken, 6 is newer and is taken
        // too. The lambda counts its calls so that a second clock reading in one walk shows up.
        const Acceptance acceptance{[&] {
                                        ++clock_reads;
                                        return kNow;
                                    },
                                    5};
        auto fetched = fetch_manifest(
            *client(), mirrors, kKey.public_key, 20s,
            [&](std::string_view mirror, const UpdateError&) { passed.emplace_back(mirror); },
            acceptance);
        // Zero readings are allowed as well, so the check does not require a reading for manifests
        // without an expiry.
        EXPECT_LE(clock_reads, 1) << "the clock is read once per walk";
        if (c.served != nullptr) {
            ASSERT_TRUE(fetched) << fetched.error().detail();
            EXPECT_EQ(fetched->mirror, url(c.served));
            std::vector<std::string> before;
            // Rebuilds the expected list up to the mirror that served. For /behind then /current
            // it holds just /behind; for /current then /newer it is empty, because the walk stops
            // at the first acceptable answer even though a newer one follows.
            for (const char* base : c.mirrors) {
                if (base != nullptr && std::string_view(base) == c.served) {
                    break;
                }
                before.push_back(url(base));
            }
            EXPECT_EQ(passed, before) << "only the mirrors before it are passed over";
        } else {
            ASSERT_FALSE(fetched) << "serial " << fetched->manifest.serial;
            EXPECT_EQ(fetched.error(), c.error) << fetched.error().detail();
            // The last mirror is reported through the callback too, although no other follows it.
            EXPECT_EQ(passed.size(), mirrors.size()) << "every mirror is asked";
        }
    }
}

// The first argument is the offered serial, the second the mark. Equal serials pass, so the same
// release can be fetched again; 6 against 7 is refused.
TEST(Rollback, OlderManifestsAreRefused)
{
    EXPECT_TRUE(check_rollback(0, 0));
    EXPECT_TRUE(check_rollback(7, 7));
    EXPECT_TRUE(check_rollback(8, 7));
    EXPECT_EQ(check_rollback(6, 7).error(), UpdateError::rollback());
}

// Both copies of "b" collapse into one at the front while "a" and "c" keep their order. A mirror
// not in the list, such as "z", is inserted rather than ignored.
TEST(PromoteMirror, MovesEveryCopyToTheFront)
{
    std::vector<std::string> mirrors = {"a", "b", "c", "b"};
    promote_mirror(mirrors, "b");
    EXPECT_EQ(mirrors, (std::vector<std::string>{"b", "a", "c"}));
    promote_mirror(mirrors, "z");
    EXPECT_EQ(mirrors, (std::vector<std::string>{"z", "b", "a", "c"}));
}

} // namespace
} // namespace orvane
