// orvane-publish push against a real S3 store: the throwaway radosgw cluster that the
// test run starts once (tests/support/radosgw-cluster), reached through a proxy that
// records every request and fails the ones a test picks.
#include "publish_fixture.hpp"
#include "s3_client.hpp"
#include "s3_sign.hpp"
#include "support/s3_proxy.hpp"

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

namespace orvane::test {
namespace {

/// The cluster's address and keys, written by the run's set-up step.
std::map<std::string, std::string> cluster()
{
    std::map<std::string, std::string> values;
    const char* file = std::getenv("ORVANE_RADOSGW_ENV");
    if (file == nullptr) {
        return values;
    }
    std::string text = read(file);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end;
        const std::string line = text.substr(pos, end - pos);
        if (const auto eq = line.find('='); eq != std::string::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        pos = end + 1;
    }
    return values;
}

int port_of(const std::string& endpoint)
{
    return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

class PushS3 : public Publish {
protected:
    PushS3()
        : m_cluster(cluster()), m_endpoint(m_cluster["ORVANE_S3_ENDPOINT"]),
          m_proxy(m_endpoint.empty() ? 1 : port_of(m_endpoint))
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_prefix = std::string(info->name()) + "-" + std::to_string(::getpid());
        // Nothing of the machine's own S3 set-up may leak in.
        ::setenv("HOME", (m_home.path()).c_str(), 1);
        for (const char* name :
             {"AWS_PROFILE", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_SESSION_TOKEN",
              "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "http_proxy", "HTTP_PROXY"}) {
            ::unsetenv(name);
        }
        ::setenv("AWS_ACCESS_KEY_ID", m_cluster["ORVANE_S3_ACCESS_KEY_ID"].c_str(), 1);
        ::setenv("AWS_SECRET_ACCESS_KEY", m_cluster["ORVANE_S3_SECRET_ACCESS_KEY"].c_str(), 1);
        ::setenv("AWS_REGION", "eu-west-1", 1);
    }

    void SetUp() override
    {
        ASSERT_FALSE(m_endpoint.empty()) << "ORVANE_RADOSGW_ENV names no running cluster";
    }

    /// "s3:http://127.0.0.1:PROXY/BUCKET/PREFIX": through the recording proxy.
    std::string dest(const std::string& bucket) const
    {
        return "s3:" + m_proxy.url() + "/" + bucket + "/" + m_prefix;
    }

    /// The anonymous public base URL of this test's folder in a bucket, straight to the store.
    std::string public_url(const std::string& bucket) const
    {
        return m_endpoint + "/" + bucket + "/" + m_prefix;
    }

    ToolRun push(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args = {"push", "--pubkey", pubkey, mirror().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return publish(args);
    }

    /// A client of the store itself, with the cluster's keys.
    std::unique_ptr<publish::s3::Client> store(const std::string& bucket) const
    {
        auto location =
            publish::s3::parse_location("s3:" + m_endpoint + "/" + bucket + "/" + m_prefix);
        auto access =
            publish::s3::resolve_access(*location, {}, publish::s3::process_environment());
        EXPECT_TRUE(access) << access.error();
        return std::move(*publish::s3::Client::create(*location, *access));
    }

    ToolRun sync(const fs::path& game_dir, const std::vector<std::string>& mirrors) const
    {
        std::vector<std::string> args = {"--game-dir", game_dir.string(),
                                         "--pubkey",   pubkey,
                                         "--data-dir", (m_home.path() / "data").string()};
        for (const std::string& m : mirrors) {
            args.insert(args.end(), {"--mirror", m});
        }
        return run_tool(ORVANE_SYNC, args);
    }

    /// What the store holds at `relative` in this test's folder of `bucket`; empty when
    /// nothing is there.
    std::string stored(const std::string& bucket, const std::string& relative) const
    {
        std::string body;
        auto got = store(bucket)->get(relative, [&](std::string_view chunk) {
            body.append(chunk);
            return true;
        });
        return got ? body : std::string();
    }

    /// Runs `command` while the proxy keeps the first request matching `hold` waiting,
    /// and `meanwhile` once that request is being held; the command's run, once it ends.
    ToolRun while_held(const std::string& hold, const std::vector<std::string>& command,
                       const std::function<void()>& meanwhile)
    {
        m_proxy.hold(hold);
        ToolRun held;
        std::thread running([&] { held = publish(command); });
        const bool holding = m_proxy.wait_until_held();
        EXPECT_TRUE(holding) << "no request matched " << hold;
        if (holding) {
            meanwhile();
        }
        m_proxy.let_go();
        running.join();
        return held;
    }

    /// The requests the proxy saw that match `what`, in order.
    std::vector<std::string> seen(const std::string& what) const
    {
        std::vector<std::string> out;
        for (const std::string& line : m_proxy.requests()) {
            if (line.find(what) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }

    std::map<std::string, std::string> m_cluster;
    std::string m_endpoint;
    S3Proxy m_proxy;
    std::string m_prefix;
    TempDir m_home;
};

std::string sized(std::size_t size, char seed)
{
    std::string text(size, '\0');
    std::uint32_t x = static_cast<unsigned char>(seed) * 2654435761U + 1;
    for (char& c : text) {
        x = x * 1664525U + 1013904223U;
        c = static_cast<char>(x >> 24);
    }
    return text;
}

TEST_F(PushS3, ReleaseOnTwoBucketsInstallsFromTheirPublicUrls)
{
    put("game.exe", "the game");
    put("data/big.pak", sized(3 * 1024 * 1024, 'b'));
    put("data/notes.txt", std::string(5000, 'n'));
    ASSERT_EQ(release().exit_code, 0);
    const Manifest manifest = published();

    auto first = push({dest("mirror-a"), dest("mirror-b")});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_NE(first.out.find("CDN in front: forward Range requests"), std::string::npos);

    // The order as the store received it: every object on both buckets before either manifest.
    const auto puts = seen("PUT /");
    std::size_t last_object = 0;
    std::size_t first_manifest = puts.size();
    for (std::size_t i = 0; i < puts.size(); ++i) {
        if (puts[i].find("/objects/") != std::string::npos) {
            last_object = i;
        }
        if (puts[i].find("/manifest.json") != std::string::npos) {
            first_manifest = std::min(first_manifest, i);
        }
    }
    EXPECT_EQ(seen("/manifest.json").size(), 2U);
    EXPECT_EQ(seen("PUT /mirror-a/" + m_prefix + "/objects/").size(),
              seen("PUT /mirror-b/" + m_prefix + "/objects/").size());
    EXPECT_LT(last_object, first_manifest);

    // The headers a CDN goes by, as a HEAD sees them.
    const FileEntry& big =
        *std::find_if(manifest.files.begin(), manifest.files.end(),
                      [](const FileEntry& e) { return e.path == "data/big.pak"; });
    const std::string big_object =
        "objects/" + big.sha256.substr(0, 2) + "/" + big.sha256 + (big.gz ? ".gz" : "");
    for (const std::string bucket : {"mirror-a", "mirror-b"}) {
        auto object = store(bucket)->head(big_object);
        ASSERT_TRUE(object && *object) << bucket;
        EXPECT_EQ((*object)->headers["cache-control"], "public, max-age=31536000, immutable");
        EXPECT_EQ((*object)->headers["content-type"], "application/octet-stream");
        EXPECT_EQ((*object)->size, big.gz.value_or(big.size));
        auto envelope = store(bucket)->head("manifest.json");
        ASSERT_TRUE(envelope && *envelope);
        EXPECT_EQ((*envelope)->headers["cache-control"], "no-cache");
        EXPECT_EQ((*envelope)->headers["content-type"], "application/json");
    }

    // A player installs from the anonymous public URLs; the big object resumes from a
    // part file that an earlier, interrupted run left behind.
    const fs::path player = m_home.path() / "player";
    const std::string stored = read(mirror() / platform::path_from_utf8(big_object));
    write(player / ".ovlauncher" / "tmp" / (big.sha256 + (big.gz ? ".gz" : "") + ".part"),
          stored.substr(0, stored.size() / 2));
    S3Proxy reader(port_of(m_endpoint));
    const std::string via_reader = reader.url() + "/mirror-b/" + m_prefix;
    auto installed = sync(player, {public_url("mirror-a") + "-missing", via_reader});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_EQ(read(player / "data" / "big.pak"), read(game() / "data" / "big.pak"));
    bool resumed = false;
    for (const std::string& line : reader.requests()) {
        resumed |= line.find(big.sha256) != std::string::npos &&
                   line.find(" range=bytes=" + std::to_string(stored.size() / 2) + "-") !=
                       std::string::npos;
    }
    EXPECT_TRUE(resumed);

    // Nothing changed: a few listings, no object sent again and no HEAD per file.
    const std::size_t before = m_proxy.requests().size();
    auto again = push({dest("mirror-a"), dest("mirror-b")});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    auto rerun = m_proxy.requests();
    rerun.erase(rerun.begin(), rerun.begin() + static_cast<long>(before));
    for (const std::string& line : rerun) {
        EXPECT_EQ(line.find("/objects/"), std::string::npos) << line;
        EXPECT_NE(line.rfind("HEAD ", 0), 0U) << line;
    }

    // An announced next release goes up after its objects, beside the current manifest;
    // the player's launcher fetches it ahead from the public URL.
    put("data/notes.txt", sized(6000, 'N'));
    ASSERT_EQ(release({"--next"}).exit_code, 0);
    const std::size_t mark = m_proxy.requests().size();
    auto announced = push({dest("mirror-a"), dest("mirror-b")});
    ASSERT_EQ(announced.exit_code, 0) << announced.err;
    auto sent = m_proxy.requests();
    sent.erase(sent.begin(), sent.begin() + static_cast<long>(mark));
    std::size_t last_sent_object = 0;
    std::size_t first_next = sent.size();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (sent[i].rfind("PUT ", 0) == 0 && sent[i].find("/objects/") != std::string::npos) {
            last_sent_object = i;
        }
        if (sent[i].rfind("PUT ", 0) == 0 && sent[i].find("/manifest.next.json") != std::string::npos) {
            first_next = std::min(first_next, i);
        }
    }
    EXPECT_LT(last_sent_object, first_next);
    for (const std::string bucket : {"mirror-a", "mirror-b"}) {
        auto next = store(bucket)->head("manifest.next.json");
        ASSERT_TRUE(next && *next) << bucket;
        EXPECT_EQ((*next)->headers["cache-control"], "no-cache");
        EXPECT_EQ((*next)->headers["content-type"], "application/json");
    }
    auto ahead = run_tool(ORVANE_SYNC, {"--game-dir", player.string(), "--pubkey", pubkey, "--data-dir",
                                        (m_home.path() / "data").string(), "--mirror",
                                        public_url("mirror-a"), "--predownload"});
    ASSERT_EQ(ahead.exit_code, 0) << ahead.err;
    EXPECT_NE(ahead.err.find("at hand, 1 files"), std::string::npos) << ahead.err;

    // Made current, it goes from the buckets after the new manifest is up.
    ASSERT_EQ(release().exit_code, 0);
    auto current = push({dest("mirror-a"), dest("mirror-b")});
    ASSERT_EQ(current.exit_code, 0) << current.err;
    for (const std::string bucket : {"mirror-a", "mirror-b"}) {
        auto next = store(bucket)->head("manifest.next.json");
        ASSERT_TRUE(next) << bucket;
        EXPECT_FALSE(*next) << bucket;
    }
    EXPECT_EQ(sync(player, {public_url("mirror-b")}).exit_code, 0);
    EXPECT_EQ(read(player / "data" / "notes.txt"), sized(6000, 'N'));
}

TEST_F(PushS3, ARerunLearnsWhatIsThereFromListingPagesNotRequestsPerFile)
{
    // More objects than one listing page holds (1,000 keys).
    put("game.exe", "the game");
    for (int i = 0; i < 1100; ++i) {
        put("data/" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    }
    ASSERT_EQ(release({"--gzip", "never"}).exit_code, 0);
    auto first = push({dest("mirror-a"), "--parallel", "16"});
    ASSERT_EQ(first.exit_code, 0) << first.err;

    const std::size_t before = m_proxy.requests().size();
    auto again = push({dest("mirror-a")});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    auto rerun = m_proxy.requests();
    rerun.erase(rerun.begin(), rerun.begin() + static_cast<long>(before));
    std::size_t pages = 0;
    for (const std::string& line : rerun) {
        EXPECT_EQ(line.find("/objects/"), std::string::npos) << line;
        pages += line.find("list-type=2") != std::string::npos ? 1 : 0;
    }
    // Two pages of objects/ and one of deltas/, before and after: a few requests, not 1,101.
    EXPECT_GE(pages, 4U);
    EXPECT_LT(rerun.size(), 20U);
}

TEST_F(PushS3, VerifyRemoteFindsADamagedObjectOfTheRightLengthAndSendsItAgain)
{
    put("game.exe", "the game");
    put("data/map.dat", sized(300000, 'm'));
    ASSERT_EQ(release({"--gzip", "never"}).exit_code, 0);
    ASSERT_EQ(push({dest("mirror-a")}).exit_code, 0);
    const Manifest manifest = published();
    const FileEntry& map =
        *std::find_if(manifest.files.begin(), manifest.files.end(),
                      [](const FileEntry& e) { return e.path == "data/map.dat"; });
    const std::string object = "objects/" + map.sha256.substr(0, 2) + "/" + map.sha256;

    // Same length, other bytes: a listing cannot tell, a read-back can.
    publish::s3::Body damaged{sized(300000, 'x')};
    ASSERT_TRUE(
        store("mirror-a")->put(object, damaged, {}, publish::sigv4::sha256_hex(damaged.memory)));
    auto plain = push({dest("mirror-a")});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(seen("PUT /mirror-a/" + m_prefix + "/" + object).size(), 1U);

    auto audited = push({dest("mirror-a"), "--verify-remote"});
    ASSERT_EQ(audited.exit_code, 0) << audited.err;
    EXPECT_NE(audited.err.find(object + ": its content differs"), std::string::npos) << audited.err;
    EXPECT_EQ(seen("PUT /mirror-a/" + m_prefix + "/" + object).size(), 2U);
    std::string stored;
    ASSERT_TRUE(store("mirror-a")->get(object, [&](std::string_view chunk) {
        stored.append(chunk);
        return true;
    }));
    EXPECT_EQ(stored, read(game() / "data" / "map.dat"));
}

TEST_F(PushS3, InterruptedPushKeepsThePreviousReleaseAndTheRerunSendsOnlyTheRest)
{
    put("game.exe", "the game, first build");
    ASSERT_EQ(release().exit_code, 0);
    ASSERT_EQ(push({dest("mirror-a"), dest("mirror-b")}).exit_code, 0);

    for (int i = 0; i < 12; ++i) {
        put("data/level" + std::to_string(i) + ".dat",
            sized(20000 + i, static_cast<char>('a' + i)));
    }
    put("game.exe", "the game, second build");
    ASSERT_EQ(release().exit_code, 0);
    const Manifest second = published();
    const FileEntry& victim = second.files.back();

    // One object is refused on the second bucket for good: the push stops before any manifest.
    m_proxy.fail("PUT /mirror-b/" + m_prefix + "/objects/" + victim.sha256.substr(0, 2) + "/" +
                     victim.sha256,
                 -1, 403);
    const std::size_t before = m_proxy.requests().size();
    auto cut = push({dest("mirror-a"), dest("mirror-b"), "--parallel", "2"});
    EXPECT_EQ(cut.exit_code, 1);
    EXPECT_NE(cut.err.find("manifest.json was not uploaded"), std::string::npos) << cut.err;
    EXPECT_NE(cut.err.find("AccessDenied"), std::string::npos) << cut.err;
    std::set<std::string> sent_before;
    const auto during = m_proxy.requests();
    for (std::size_t i = before; i < during.size(); ++i) {
        const std::string& line = during[i];
        EXPECT_EQ(line.find("manifest.json"), std::string::npos) << line;
        if (line.rfind("PUT ", 0) == 0 && line.find(victim.sha256) == std::string::npos) {
            sent_before.insert(line);
        }
    }

    // Players still get the first release, whole, from both buckets.
    for (const std::string bucket : {"mirror-a", "mirror-b"}) {
        const fs::path player = m_home.path() / ("player-" + bucket);
        auto installed = sync(player, {public_url(bucket)});
        ASSERT_EQ(installed.exit_code, 0) << installed.err;
        EXPECT_EQ(read(player / "game.exe"), "the game, first build");
    }

    S3Proxy clean(port_of(m_endpoint));
    auto rerun = publish({"push", "--pubkey", pubkey, mirror().string(),
                          "s3:" + clean.url() + "/mirror-a/" + m_prefix,
                          "s3:" + clean.url() + "/mirror-b/" + m_prefix});
    ASSERT_EQ(rerun.exit_code, 0) << rerun.err;
    std::size_t objects_sent = 0;
    for (const std::string& line : clean.requests()) {
        if (line.rfind("PUT ", 0) == 0 && line.find("/objects/") != std::string::npos) {
            ++objects_sent;
            EXPECT_FALSE(sent_before.contains(line)) << line << " was sent twice";
        }
    }
    EXPECT_GE(objects_sent, 1U);
    const fs::path player = m_home.path() / "player-after";
    auto installed = sync(player, {public_url("mirror-b")});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_EQ(read(player / "game.exe"), "the game, second build");
}

TEST_F(PushS3, MultipartRetriesAFailedPartAloneAndAbortsWhatCannotFinish)
{
    put("game.exe", "the game");
    put("video.bik", sized(11 * 1024 * 1024 + 123, 'v'));
    ASSERT_EQ(release({"--gzip", "never"}).exit_code, 0);
    const std::vector<std::string> small = {"--multipart-threshold", "6MiB", "--part-size", "5MiB"};

    // The second bucket's third part fails for good: that upload is aborted, nothing is left.
    m_proxy.fail("partNumber=3", -1, 500);
    std::vector<std::string> args = {dest("mirror-b"), "--retries", "1"};
    args.insert(args.end(), small.begin(), small.end());
    auto refused = push(args);
    EXPECT_EQ(refused.exit_code, 1);
    auto unfinished = store("mirror-b")->list_multipart();
    ASSERT_TRUE(unfinished);
    EXPECT_TRUE(unfinished->empty());
    EXPECT_FALSE(seen("DELETE /mirror-b/" + m_prefix).empty());

    // On the first bucket, the second part fails once and is sent again alone.
    m_proxy.clear_faults();
    const std::size_t before = m_proxy.requests().size();
    m_proxy.fail("partNumber=2", 1, 503);
    args = {dest("mirror-a")};
    args.insert(args.end(), small.begin(), small.end());
    auto done = push(args);
    ASSERT_EQ(done.exit_code, 0) << done.err;
    auto count = [&](const std::string& what) {
        const auto all = m_proxy.requests();
        return std::count_if(
            all.begin() + static_cast<long>(before), all.end(),
            [&](const std::string& line) { return line.find(what) != std::string::npos; });
    };
    EXPECT_EQ(count("PUT /mirror-a/" + m_prefix + "/objects/"), 5); // 3 parts, 1 again, game.exe
    EXPECT_EQ(count("partNumber=1"), 1);
    EXPECT_EQ(count("partNumber=2"), 2);
    EXPECT_EQ(count("partNumber=3"), 1);
    auto check = publish({"check", "--pubkey", pubkey, public_url("mirror-a")});
    EXPECT_EQ(check.exit_code, 0) << check.out;
}

TEST_F(PushS3, CredentialsFromFilesAndRefusalsBeforeAnythingIsSent)
{
    put("game.exe", "the game");
    ASSERT_EQ(release().exit_code, 0);
    const std::string key_id = m_cluster["ORVANE_S3_ACCESS_KEY_ID"];
    const std::string secret = m_cluster["ORVANE_S3_SECRET_ACCESS_KEY"];
    write(m_home.path() / "creds", "[good]\naws_access_key_id = " + key_id +
                                       "\naws_secret_access_key = " + secret +
                                       "\n[bad]\naws_access_key_id = " + key_id +
                                       "\naws_secret_access_key = not-" + secret + "\n");
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", (m_home.path() / "creds").c_str(), 1);
    ::unsetenv("AWS_ACCESS_KEY_ID");
    ::unsetenv("AWS_SECRET_ACCESS_KEY");

    struct Case {
        std::string name;
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"refused secret", {dest("mirror-a"), "--profile", "bad"}, 1, "SignatureDoesNotMatch"},
        {"no credentials", {dest("mirror-a")}, 1, "no credentials"},
        {"missing bucket",
         {dest("mirror-a"), "s3:" + m_proxy.url() + "/no-such-bucket", "--profile", "good"},
         1,
         "NoSuchBucket"},
        {"unknown destination form",
         {"gs://mirror-a", "--profile", "good"},
         64,
         "a destination is"},
        {"second profile without a second destination",
         {dest("mirror-a"), "--profile2", "good"},
         64,
         "--profile2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = push(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(secret), std::string::npos);
        EXPECT_EQ(run.out.find(secret), std::string::npos);
    }
    EXPECT_TRUE(seen("PUT ").empty());

    // A mirror folder without a release is refused before any request.
    auto empty = publish({"push", "--pubkey", pubkey, m_home.path().string(), dest("mirror-a"),
                          "--profile", "good"});
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_NE(empty.err.find("run release first"), std::string::npos) << empty.err;

    // The good profile, one destination per profile (the same keys here).
    auto good =
        push({dest("mirror-a"), dest("mirror-b"), "--profile", "good", "--profile2", "good"});
    ASSERT_EQ(good.exit_code, 0) << good.err;
    EXPECT_EQ(seen("PUT /mirror-b/" + m_prefix + "/manifest.json").size(), 1U);
}

TEST_F(PushS3, CheckReadsAPrivateBucketAndPruneRetiresWhatNoKeptReleaseNeeds)
{
    // Four releases; the large file changes each time, so each release carries patches.
    auto object_of = [](const Manifest& m, const std::string& path) {
        const FileEntry& e = *std::find_if(m.files.begin(), m.files.end(),
                                           [&](const FileEntry& f) { return f.path == path; });
        return "objects/" + e.sha256.substr(0, 2) + "/" + e.sha256 + (e.gz ? ".gz" : "");
    };
    std::vector<Manifest> releases;
    std::string big = sized(200 * 1024, 'p');
    for (int r = 1; r <= 4; ++r) {
        put("game.exe", "the game");
        put("notes.txt", "notes of release " + std::to_string(r));
        big[static_cast<std::size_t>(r) * 1000] ^= 0x5a;
        put("data/big.pak", big);
        // The fourth release makes patches from the third only.
        ASSERT_EQ(release({"--gzip", "never", "--deltas", r == 4 ? "1" : "2"}).exit_code, 0);
        releases.push_back(published());
        ASSERT_EQ(push({dest("private-c")}).exit_code, 0);
    }

    // The bucket is private: anonymous readers are refused, credentials get through.
    EXPECT_EQ(publish({"check", "--pubkey", pubkey, public_url("private-c")}).exit_code, 1);
    auto checked = publish({"check", "--pubkey", pubkey, "--deltas", dest("private-c")});
    EXPECT_EQ(checked.exit_code, 0) << checked.out;
    EXPECT_NE(checked.out.find("serial 4: 3 files"), std::string::npos) << checked.out;

    // The fourth release's patches start from the third: keeping only the current one is refused.
    auto refused =
        publish({"prune", "--pubkey", pubkey, mirror().string(), dest("private-c"), "--keep", "1"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("keep at least 2"), std::string::npos) << refused.err;

    const std::string first_big = object_of(releases[0], "data/big.pak");
    const std::string second_notes = object_of(releases[1], "notes.txt");
    const std::string third_big = object_of(releases[2], "data/big.pak");
    auto dry = publish({"prune", "--pubkey", pubkey, mirror().string(), dest("private-c"), "--keep",
                        "2", "--dry-run"});
    ASSERT_EQ(dry.exit_code, 0) << dry.err;
    for (const std::string& gone : {first_big, second_notes, std::string("deltas/2.json")}) {
        EXPECT_NE(dry.out.find("would remove the mirror folder: " + gone), std::string::npos)
            << dry.out;
        EXPECT_NE(dry.out.find("would remove " + dest("private-c") + ": " + gone),
                  std::string::npos);
    }
    EXPECT_EQ(dry.out.find(third_big), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("would free " + dest("private-c")), std::string::npos);
    EXPECT_TRUE(fs::exists(mirror() / first_big));
    EXPECT_TRUE(*store("private-c")->head(first_big));
    EXPECT_TRUE(seen("DELETE ").empty());

    auto pruned =
        publish({"prune", "--pubkey", pubkey, mirror().string(), dest("private-c"), "--keep", "2"});
    ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
    EXPECT_FALSE(fs::exists(mirror() / first_big));
    EXPECT_FALSE(*store("private-c")->head(first_big));
    EXPECT_FALSE(*store("private-c")->head(second_notes));
    EXPECT_TRUE(*store("private-c")->head(third_big));
    for (const std::string& where : {mirror().string(), dest("private-c")}) {
        auto whole = publish({"check", "--pubkey", pubkey, "--deltas", where});
        EXPECT_EQ(whole.exit_code, 0) << where << "\n" << whole.out;
    }
}

/// Path below the mirror of the object that holds `path`'s content in `manifest`.
std::string object_of(const Manifest& manifest, const std::string& path)
{
    const FileEntry& e = *std::find_if(manifest.files.begin(), manifest.files.end(),
                                       [&](const FileEntry& f) { return f.path == path; });
    return "objects/" + e.sha256.substr(0, 2) + "/" + e.sha256 + (e.gz ? ".gz" : "");
}

TEST_F(PushS3, AReleaseDuringAPushIsRefusedAndThePushSendsTheManifestItVerified)
{
    put("game.exe", "the game, first build");
    put("data/map.dat", sized(100000, 'm'));
    ASSERT_EQ(release().exit_code, 0);
    const std::string verified = read(mirror() / "manifest.json");

    // A manifest of the same key whose objects this folder does not hold, as a tool that
    // ignores the lock could leave there while the push runs.
    const fs::path elsewhere = m_home.path() / "elsewhere";
    write(elsewhere / "game.exe", "a stranger's build");
    ASSERT_EQ(publish({"release", "--key", key_file().string(), "--from", elsewhere.string(),
                       "--to", (m_home.path() / "other-mirror").string(), "--client-version", "9",
                       "--game-exe", "game.exe", "--serial", "50"})
                  .exit_code,
              0);
    const std::string stranger = read(m_home.path() / "other-mirror" / "manifest.json");

    auto pushed = while_held("PUT /mirror-a/" + m_prefix + "/objects/", {"push", "--pubkey", pubkey,
                             mirror().string(), dest("mirror-a")},
                             [&] {
                                 put("game.exe", "the game, second build");
                                 auto refused = release();
                                 EXPECT_EQ(refused.exit_code, 1);
                                 EXPECT_NE(refused.err.find("in use by push (process "),
                                           std::string::npos)
                                     << refused.err;
                                 EXPECT_EQ(read(mirror() / "manifest.json"), verified);
                                 write(mirror() / "manifest.json", stranger);
                             });
    ASSERT_EQ(pushed.exit_code, 0) << pushed.err;

    // The bucket serves the release the push verified, whole; players install it.
    EXPECT_EQ(stored("mirror-a", "manifest.json"), verified);
    auto whole = publish({"check", "--pubkey", pubkey, dest("mirror-a")});
    EXPECT_EQ(whole.exit_code, 0) << whole.out;
    const fs::path player = m_home.path() / "player";
    ASSERT_EQ(sync(player, {public_url("mirror-a")}).exit_code, 0);
    EXPECT_EQ(read(player / "game.exe"), "the game, first build");

    // Its turn come, the release goes in, and the next push brings it up.
    write(mirror() / "manifest.json", verified);
    ASSERT_EQ(release().exit_code, 0);
    auto next = push({dest("mirror-a")});
    ASSERT_EQ(next.exit_code, 0) << next.err;
    ASSERT_EQ(sync(player, {public_url("mirror-a")}).exit_code, 0);
    EXPECT_EQ(read(player / "game.exe"), "the game, second build");
}

TEST_F(PushS3, APruneHoldsTheFolderUntilItEnds)
{
    put("game.exe", "the game");
    for (const char seed : {'a', 'b'}) {
        put("data/level.pak", sized(30000, seed));
        ASSERT_EQ(release({"--deltas", "0"}).exit_code, 0);
        ASSERT_EQ(push({dest("mirror-a")}).exit_code, 0);
    }
    const std::string manifest = read(mirror() / "manifest.json");

    // While the prune deletes what the first release alone used, nothing else works on
    // the folder.
    put("data/level.pak", sized(30000, 'c'));
    auto pruned = while_held(
        "DELETE /mirror-a/" + m_prefix + "/",
        {"prune", "--pubkey", pubkey, mirror().string(), dest("mirror-a"), "--keep", "1"}, [&] {
            const std::vector<std::pair<std::string, std::function<ToolRun()>>> others = {
                {"release", [&] { return release({"--deltas", "0"}); }},
                {"push", [&] { return push({dest("mirror-a")}); }},
            };
            for (const auto& [name, run] : others) {
                SCOPED_TRACE(name);
                auto refused = run();
                EXPECT_EQ(refused.exit_code, 1);
                EXPECT_NE(refused.err.find("in use by prune (process "), std::string::npos)
                    << refused.err;
                EXPECT_EQ(read(mirror() / "manifest.json"), manifest);
            }
        });
    ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
    EXPECT_NE(pruned.out.find("keeping what " + dest("mirror-a") + " serves: serial 2"),
              std::string::npos)
        << pruned.out;
    ASSERT_EQ(release({"--deltas", "0"}).exit_code, 0);
    ASSERT_EQ(push({dest("mirror-a")}).exit_code, 0);
    EXPECT_EQ(publish({"check", "--pubkey", pubkey, public_url("mirror-a")}).exit_code, 0);
}

TEST_F(PushS3, PruneKeepsWhatADestinationServesThoughTheFolderForgotIt)
{
    // The bucket serves the first release and announces the second, with a patch
    // between them.
    put("game.exe", "the game");
    std::string big = sized(200 * 1024, 'p');
    put("data/big.pak", big);
    put("notes.txt", std::string(5000, 'n'));
    ASSERT_EQ(release().exit_code, 0);
    const Manifest first = published();
    ASSERT_EQ(push({dest("mirror-a")}).exit_code, 0);
    big[1000] ^= 0x5a;
    put("data/big.pak", big);
    ASSERT_EQ(release({"--next"}).exit_code, 0);
    const auto second = decode_manifest(read(mirror() / "manifest.next.json"), key);
    ASSERT_TRUE(second);
    ASSERT_EQ(push({dest("mirror-a")}).exit_code, 0);
    const std::string index = "deltas/2.json";
    ASSERT_FALSE(stored("mirror-a", index).empty()) << "the next release carries a patch";
    std::string patch;
    for (const auto& entry : fs::recursive_directory_iterator(mirror() / "deltas")) {
        if (entry.path().extension() == ".zst") {
            patch = entry.path().lexically_relative(mirror()).generic_string();
        }
    }
    ASSERT_FALSE(patch.empty());

    // The folder moves on: the announcement withdrawn, another release current, and the
    // first one gone from its history.
    fs::remove(mirror() / "manifest.next.json");
    put("data/big.pak", sized(200 * 1024, 'q'));
    put("notes.txt", std::string(5000, 'N'));
    ASSERT_EQ(release({"--deltas", "0", "--serial", "3"}).exit_code, 0);
    fs::remove(mirror() / ".orvane-publish" / "manifests" / "1.json");
    const std::vector<std::string> live = {object_of(first, "data/big.pak"),
                                           object_of(first, "notes.txt"),
                                           object_of(*second, "data/big.pak"), index, patch};

    // From the history alone, what the bucket serves would go.
    auto alone = publish({"prune", "--pubkey", pubkey, mirror().string(), "--keep", "1", "--dry-run"});
    ASSERT_EQ(alone.exit_code, 0) << alone.err;
    EXPECT_NE(alone.out.find("deciding from this folder's history only"), std::string::npos);
    for (const std::string& file : live) {
        EXPECT_NE(alone.out.find("would remove the mirror folder: " + file), std::string::npos)
            << file << "\n" << alone.out;
    }

    // A destination serving what does not verify stops the prune; nothing goes.
    std::string forged = read(mirror() / "manifest.json");
    forged[forged.size() / 2] ^= 1;
    publish::s3::Body body{forged};
    ASSERT_TRUE(store("mirror-b")->put("manifest.json", body, {},
                                       publish::sigv4::sha256_hex(forged)));
    auto refused = publish({"prune", "--pubkey", pubkey, mirror().string(), dest("mirror-a"),
                            dest("mirror-b"), "--keep", "1"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find(dest("mirror-b") + ": manifest.json"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("nothing was pruned"), std::string::npos) << refused.err;
    EXPECT_TRUE(seen("DELETE ").empty());

    // Read from the destination, what it serves stays, here and there.
    auto pruned =
        publish({"prune", "--pubkey", pubkey, mirror().string(), dest("mirror-a"), "--keep", "1"});
    ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
    EXPECT_NE(pruned.out.find("keeping what " + dest("mirror-a") + " serves: serials 1, 2"),
              std::string::npos)
        << pruned.out;
    for (const std::string& file : live) {
        EXPECT_TRUE(fs::exists(mirror() / platform::path_from_utf8(file))) << file;
        EXPECT_TRUE(*store("mirror-a")->head(file)) << file;
    }
    auto served = publish({"check", "--pubkey", pubkey, "--deltas", public_url("mirror-a")});
    EXPECT_EQ(served.exit_code, 0) << served.out;
}

TEST_F(PushS3, ADamagedObjectOrPatchInTheFolderStopsThePushBeforeAnythingGoesUp)
{
    put("game.exe", "the game");
    std::string big = sized(200 * 1024, 'p');
    put("data/big.pak", big);
    put("notes.txt", std::string(5000, 'n'));
    ASSERT_EQ(release().exit_code, 0);
    ASSERT_EQ(push({dest("mirror-a")}).exit_code, 0);
    const std::string served = stored("mirror-a", "manifest.json");

    big[1000] ^= 0x5a;
    put("data/big.pak", big);
    put("notes.txt", std::string(5000, 'N'));
    ASSERT_EQ(release().exit_code, 0);
    const Manifest second = published();
    const FileEntry& notes =
        *std::find_if(second.files.begin(), second.files.end(),
                      [](const FileEntry& e) { return e.path == "notes.txt"; });
    ASSERT_TRUE(notes.gz) << "a compressible file is stored compressed";
    std::string patch;
    for (const auto& entry : fs::recursive_directory_iterator(mirror() / "deltas")) {
        if (entry.path().extension() == ".zst") {
            patch = entry.path().lexically_relative(mirror()).generic_string();
        }
    }
    ASSERT_FALSE(patch.empty()) << "the changed file gets a patch";

    // One byte flipped in the middle, the length kept: only the content can tell.
    for (const std::string& damaged : {object_of(second, "notes.txt"), patch}) {
        SCOPED_TRACE(damaged);
        const fs::path file = mirror() / platform::path_from_utf8(damaged);
        const std::string sound = read(file);
        std::string rotted = sound;
        rotted[rotted.size() / 2] ^= 0x10;
        write(file, rotted);
        const std::size_t before = m_proxy.requests().size();
        auto refused = push({dest("mirror-a")});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.err.find(file.string() + ": "), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("nothing was uploaded"), std::string::npos) << refused.err;
        const auto requests = m_proxy.requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            EXPECT_NE(requests[i].rfind("PUT ", 0), 0U) << requests[i];
        }
        EXPECT_EQ(stored("mirror-a", "manifest.json"), served);
        write(file, sound);
    }

    auto sound = push({dest("mirror-a")});
    ASSERT_EQ(sound.exit_code, 0) << sound.err;
    auto checked = publish({"check", "--pubkey", pubkey, "--deltas", public_url("mirror-a")});
    EXPECT_EQ(checked.exit_code, 0) << checked.out;
}

} // namespace
} // namespace orvane::test
