// The S3 client against a scripted store: what no real store does on cue (a listing
// that loops or never ends, keys outside the asked prefix, a body cut mid-way and each
// kind of answer to the range that continues it). The real store is in
// publish_s3_test.cpp.
#include "s3_client.hpp"
#include "support/sample_data.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::publish::s3 {
namespace {

/// One request as the store saw it.
struct Seen {
    std::string target;
    // Both headers are kept as sent, and a request without one leaves an empty string, which the
    // tests read as "asked for the whole object".
    std::string range;
    std::string if_match;
};

/// An S3 store on 127.0.0.1 and a free port whose every GET is answered by a script,
/// given how many GETs came before it.
class ScriptedStore {
public:
    using Script = std::function<void(int n, const httplib::Request&, httplib::Response&)>;

    // Returns only once the server is running, so a client made straight afterwards finds a
    // listening port and the destructor stops a loop that has already begun.
    explicit ScriptedStore(Script script) : m_script(std::move(script))
    {
        m_server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            // cpp-httplib would apply a request's range to any answer; the script decides.
            const_cast<httplib::Request&>(req).ranges.clear();
            // Numbering and recording share one lock, so two GETs at once cannot get the same
            // number. The size is read before the append, so the first GET is 0.
            int n = 0;
            {
                const std::lock_guard lock(m_mutex);
                n = static_cast<int>(m_seen.size());
                m_seen.push_back(
                    {req.target, req.get_header_value("Range"), req.get_header_value("If-Match")});
            }
            // Runs after the lock is released, on a thread of the server. seen() can be called
            // meanwhile, but whatever the script captures gets no protection from m_mutex.
            m_script(n, req, res);
        });
        // Binding happens here, ahead of the thread, so that the port is known and a failure can
        // throw while there is no running thread to join.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port <= 0) {
            throw std::runtime_error("the scripted store cannot listen on 127.0.0.1");
        }
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    ~ScriptedStore()
    {
        // The stop has to come first: it makes listen_after_bind() return, and without that the
        // join would wait forever. The join in turn ends the thread's use of the members before
        // they are destroyed.
        m_server.stop();
        m_thread.join();
    }

    // The GET handler and the thread both capture this, so the object has to stay where it was
    // built.
    ScriptedStore(const ScriptedStore&) = delete;
    ScriptedStore& operator=(const ScriptedStore&) = delete;

    /// A client of "s3://b/live" on this store.
    [[nodiscard]] std::unique_ptr<Client> client(std::size_t max_list_pages = kMaxListPages) const
    {
        Access access;
        access.credentials = {"AKIDEXAMPLE", "secret", ""};
        access.region = "us-east-1";
        access.endpoint = "http://127.0.0.1:" + std::to_string(m_port);
        access.source = "the test";
        // The policy allows three tries with a wait of 1 ms, so the case that is cut on every
        // attempt gives up after its third GET without slowing the run.
        auto made = Client::create(Location{"b", "live", std::nullopt}, access,
                                   RetryPolicy{3, std::chrono::milliseconds(1)}, max_list_pages);
        return std::move(*made);
    }

    // Returns a copy taken under the lock, since a server thread may append while the caller walks
    // the list.
    [[nodiscard]] std::vector<Seen> seen() const
    {
        const std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    Script m_script;
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    // Guards m_seen, and is mutable so that seen() can lock it while const.
    mutable std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

// Builds one page of a listing. Keys and token go into the XML unescaped, so they must not hold
// characters such as & or <. An empty token leaves its element out, as on a last page.
std::string listing(bool truncated, const std::vector<std::string>& keys, const std::string& token)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><IsTruncated>";
    xml += truncated ? "true" : "false";
    xml += "</IsTruncated>";
    for (const std::string& key : keys) {
        xml += "<Contents><Key>" + key + "</Key><Size>7</Size></Contents>";
    }
    if (!token.empty()) {
        xml += "<NextContinuationToken>" + token + "</NextContinuationToken>";
    }
    return xml + "</ListBucketResult>";
}

TEST(S3Listing, KeepsToItsPrefixAndRefusesAListingThatLoopsOrNeverEnds)
{
    struct Case {
        const char* what;
        std::function<std::string(int page)> page;
        // The one limit that ends a listing whose tokens are all new: with 4, the fresh-token case
        // stops after t0 to t3, having made 4 requests.
        std::size_t max_pages;
        std::vector<std::string> keys;
        // Null means the listing must succeed and give exactly keys; otherwise this is a piece of
        // the expected error text and keys is not looked at.
        const char* error;
        int requests;
    };
    const Case cases[] = {
        {"keys beside the destination's folder are not its own",
         [](int) {
             // Only names under "live/" count, and they come back without it. "live2/..." and
             // "livestock" share the letters but not the slash, "beta/live/..." has it in the
             // wrong place, and "live/" would leave an empty name.
             return listing(false,
                            {"live/objects/ab/1", "live2/objects/ab/2", "beta/live/objects/3",
                             "live", "live/", "livestock", "live/manifest.json"},
                            "");
         },
         kMaxListPages,
         {"objects/ab/1", "manifest.json"},
         nullptr,
         1},
        {"pages followed to the end",
         [](int n) {
             // Pages 0 and 1 carry t0 and t1; page 2 is not truncated and has no token, which ends
             // the walk after three requests.
             return listing(n < 2, {"live/objects/" + std::to_string(n)},
                            n < 2 ? "t" + std::to_string(n) : "");
         },
         kMaxListPages,
         {"objects/0", "objects/1", "objects/2"},
         nullptr,
         3},
        {"a token given again two pages later",
         [](int n) {
             // The tokens run t0, t1, t0, so comparing each one with just the token before it
             // would miss the loop.
             return listing(true, {"live/objects/x"}, n < 2 ? "t" + std::to_string(n) : "t0");
         },
         kMaxListPages,
         {},
         "again after 3 pages",
         3},
        {"the same token on every page",
         [](int) { return listing(true, {"live/objects/x"}, "same"); },
         kMaxListPages,
         {},
         "again after 2 pages",
         2},
        {"a fresh token on every page, past the cap",
         [](int n) { return listing(true, {"live/objects/x"}, "t" + std::to_string(n)); },
         4,
         {},
         "past 4 pages",
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new store for each case starts n at 0 again. It is destroyed before the loop moves on,
        // so capturing c by reference holds.
        ScriptedStore store([&](int n, const httplib::Request&, httplib::Response& res) {
            res.set_content(c.page(n), "application/xml");
        });
        auto listed = store.client(c.max_pages)->list("");
        EXPECT_EQ(static_cast<int>(store.seen().size()), c.requests);
        if (c.error != nullptr) {
            // ASSERT leaves the whole test on failure, so error() is not read from a listing that
            // succeeded.
            ASSERT_FALSE(listed);
            EXPECT_NE(listed.error().text.find(c.error), std::string::npos) << listed.error().text;
            continue;
        }
        ASSERT_TRUE(listed) << listed.error().text;
        std::vector<std::string> keys;
        for (const Listed& l : *listed) {
            keys.push_back(l.key);
        }
        EXPECT_EQ(keys, c.keys);
    }
}

/// What the store holds under the key when a request comes, and how it answers.
struct Answer {
    // Not owned: it points at a string of the test, which must outlive the store.
    const std::string* object;
    // Includes the double quotes, because If-Match is compared with it character for character.
    std::string etag;
    /// Sends this many body bytes, then closes the connection.
    std::optional<std::size_t> cut{};
    /// Answers a range with the whole object (200), as a store that ignores ranges.
    bool ignore_range = false;
    /// Answers a range with this Content-Range and the whole object, whatever was asked.
    std::optional<std::string> wrong_range{};
    int status = 200;
};

/// Answers as an S3 store does: 412 when If-Match names another object, 206 for a range.
void answer(const Answer& a, const httplib::Request& req, httplib::Response& res)
{
    // Comes before the other checks, so a scripted failure ignores If-Match and Range.
    if (a.status != 200) {
        res.status = a.status;
        res.set_content("<Error><Code>ServiceUnavailable</Code></Error>", "application/xml");
        return;
    }
    const std::string if_match = req.get_header_value("If-Match");
    if (!if_match.empty() && if_match != a.etag) {
        res.status = 412;
        res.set_content("<Error><Code>PreconditionFailed</Code></Error>", "application/xml");
        return;
    }
    res.set_header("ETag", a.etag);
    // The provider below runs after this function has returned, so it shares ownership of the
    // bytes instead of referring to a local.
    auto body = std::make_shared<std::string>(*a.object);
    const std::string range = req.get_header_value("Range");
    if (a.wrong_range) {
        res.status = 206;
        res.set_header("Content-Range", *a.wrong_range);
    } else if (!range.empty() && !a.ignore_range) {
        // Reads the open-ended form "bytes=20000-": the text after '=' is "20000-", and stoull
        // stops at the dash.
        const std::size_t from = std::stoull(range.substr(range.find('=') + 1));
        res.status = 206;
        // Must be written while body is still the whole object: for 20000 of 50000 bytes it gives
        // "bytes 20000-49999/50000". After the cut below, size() would be 30000.
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                            std::to_string(body->size() - 1) + "/" +
                                            std::to_string(body->size()));
        body = std::make_shared<std::string>(body->substr(from));
    }
    // The cut counts bytes of this answer, not of the object: 15000 on a range from 10000 ends at
    // 25000, where the next range begins.
    const std::size_t send = std::min(a.cut.value_or(body->size()), body->size());
    // The full length is declared even when fewer bytes will be sent, which is how the client can
    // tell that the body fell short.
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body, send](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 // Returning false before the declared length closes
                                 // the connection.
                                 return sink.write(body->data(), send) && send == body->size();
                             });
}

TEST(S3Get, ABodyCutShortIsContinuedOnTheSameObjectOnly)
{
    const std::string a = test::random_bytes(50000, 1);
    const std::string b = test::random_bytes(40000, 2);
    struct Case {
        const char* what;
        // The nth GET gets the nth answer.
        std::vector<Answer> answers;
        bool restartable;
        /// What the receiver ends up with, or the error.
        const std::string* body;
        const char* error;
        // The Range header expected of each GET in turn, empty for none, which also fixes how many
        // GETs there may be.
        std::vector<std::string> ranges;
        int restarts = 0;
    };
    const Case cases[] = {
        {"cut, then the rest as asked",
         {{&a, "\"a\"", 20000}, {&a, "\"a\""}},
         false,
         &a,
         nullptr,
         {"", "bytes=20000-"}},
        {"cut twice, each continued",
         {{&a, "\"a\"", 10000}, {&a, "\"a\"", 15000}, {&a, "\"a\""}},
         false,
         &a,
         nullptr,
         {"", "bytes=10000-", "bytes=25000-"}},
        {"cut, then the whole object from a store that ignores the range",
         {{&a, "\"a\"", 20000}, {&a, "\"a\"", std::nullopt, true}},
         false,
         &a,
         nullptr,
         {"", "bytes=20000-"}},
        {"a 503, then the object",
         {{&a, "\"a\"", std::nullopt, false, std::nullopt, 503}, {&a, "\"a\""}},
         false,
         &a,
         nullptr,
         {"", ""}},
        {"cut, then another object under the key: read again whole",
         {{&a, "\"a\"", 20000}, {&b, "\"b\""}, {&b, "\"b\""}},
         true,
         &b,
         nullptr,
         {"", "bytes=20000-", ""},
         1},
        {"cut, then another object, for a receiver that cannot start again",
         {{&a, "\"a\"", 20000}, {&b, "\"b\""}},
         false,
         nullptr,
         "after 20000 bytes: HTTP 412 Precondition Failed",
         {"", "bytes=20000-"}},
        {"cut, then a range other than the one asked",
         {{&a, "\"a\"", 20000}, {&a, "\"a\"", std::nullopt, false, "bytes 0-49999/50000"}},
         false,
         nullptr,
         "the answer holds \"bytes 0-49999/50000\"",
         {"", "bytes=20000-"}},
        {"cut, then a range other than the one asked, for a receiver that starts again",
         {{&a, "\"a\"", 20000},
          {&a, "\"a\"", std::nullopt, false, "bytes 0-49999/50000"},
          {&a, "\"a\""}},
         true,
         &a,
         nullptr,
         {"", "bytes=20000-", ""},
         1},
        {"cut on every attempt",
         {{&a, "\"a\"", 1000}, {&a, "\"a\"", 1000}, {&a, "\"a\"", 1000}},
         false,
         nullptr,
         "failed after 3000 bytes",
         {"", "bytes=1000-", "bytes=2000-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedStore store([&](int n, const httplib::Request& req, httplib::Response& res) {
            // at() throws on a GET beyond the script instead of reading past the vector.
            answer(c.answers.at(static_cast<std::size_t>(n)), req, res);
        });
        std::string received;
        int restarts = 0;
        const auto sink = [&](std::string_view chunk) {
            received.append(chunk);
            return true;
        };
        // Dropping what came so far is the receiver's part of a restart; otherwise the first 20000
        // bytes would stay in front of the object read again.
        const auto restart = [&] {
            ++restarts;
            received.clear();
        };
        auto read = c.restartable ? store.client()->get("obj", sink, restart)
                                  : store.client()->get("obj", sink);
        std::vector<std::string> ranges;
        for (const Seen& s : store.seen()) {
            EXPECT_EQ(s.target, "/b/live/obj");
            ranges.push_back(s.range);
            // A range is only ever asked of the object already begun.
            EXPECT_EQ(s.if_match, s.range.empty() ? "" : "\"a\"");
        }
        // Checked ahead of the error branch, so failing cases must also have made exactly these
        // requests.
        EXPECT_EQ(ranges, c.ranges);
        if (c.error != nullptr) {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().text.find(c.error), std::string::npos) << read.error().text;
            continue;
        }
        ASSERT_TRUE(read) << read.error().text;
        EXPECT_EQ(received.size(), c.body->size());
        // The size alone cannot prove this: 20000 bytes of a followed by b from 20000 on would
        // also make 40000, the size of b.
        EXPECT_TRUE(received == *c.body) << "every byte once, in order";
        EXPECT_EQ(restarts, c.restarts);
    }
}

} // namespace
} // namespace orvane::publish::s3
