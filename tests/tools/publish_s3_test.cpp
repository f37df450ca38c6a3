// orvane-publish push against a real S3 store (see publish_s3_fixture.hpp).
#include "publish_s3_fixture.hpp"

namespace orvane::test {
namespace {

// One game goes through its whole public life on two buckets: first push, install, idle rerun,
// announced next release, then that release made current. The steps build on each other: the
// player folder and both buckets carry their state from one step to the next, so they cannot be
// reordered.
TEST_F(PushS3, ReleaseOnTwoBucketsInstallsFromTheirPublicUrls)
{
    put("game.exe", "the game");
    put("data/big.pak", sized(3 * 1024 * 1024, 'b'));
    // Five thousand equal letters compress well, while sized() yields noise that hardly does, so
    // the release holds both kinds of content.
    put("data/notes.txt", std::string(5000, 'n'));
    ASSERT_EQ(release().exit_code, 0);
    const Manifest manifest = published();

    auto first = push({dest("mirror-a"), dest("mirror-b")});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_NE(first.out.find("CDN in front: forward Range requests"), std::string::npos);

    // The order as the store received it: every object on both buckets before either manifest.
    const auto puts = seen("PUT /");
    std::size_t last_object = 0;
    // Starts past the end so that std::min settles on the earliest match. For object, object,
    // manifest, manifest the loop ends with last_object 1 and first_manifest 2.
    std::size_t first_manifest = puts.size();
    for (std::size_t i = 0; i < puts.size(); ++i) {
        if (puts[i].find("/objects/") != std::string::npos) {
            last_object = i;
        }
        if (puts[i].find("/manifest.json") != std::string::npos) {
            first_manifest = std::min(first_manifest, i);
        }
    }
    // This counts requests of every method. With one PUT for each bucket the two are used up, so
    // the push made no other request for the manifest by name.
    EXPECT_EQ(seen("/manifest.json").size(), 2U);
    EXPECT_EQ(seen("PUT /mirror-a/" + m_prefix + "/objects/").size(),
              seen("PUT /mirror-b/" + m_prefix + "/objects/").size());
    EXPECT_LT(last_object, first_manifest);

    // The headers a CDN goes by, as a HEAD sees them.
    const FileEntry& big =
        *std::find_if(manifest.files.begin(), manifest.files.end(),
                      [](const FileEntry& e) { return e.path == "data/big.pak"; });
    // An object lies in a folder named by the first two hex digits of its hash: a hash starting
    // ab12 is found at objects/ab/ab12..., with .gz added when the release stored it compressed.
    const std::string big_object =
        "objects/" + big.sha256.substr(0, 2) + "/" + big.sha256 + (big.gz ? ".gz" : "");
    for (const std::string bucket : {"mirror-a", "mirror-b"}) {
        auto object = store(bucket)->head(big_object);
        // head() answers in two layers: the outer one says whether the request worked, the inner
        // one whether the object exists. Both must hold before the headers can be read.
        ASSERT_TRUE(object && *object) << bucket;
        // The name is the content's hash, so the bytes under it never change and a cache may keep
        // them for a year: 365 days of 86,400 seconds make 31,536,000.
        EXPECT_EQ((*object)->headers["cache-control"], "public, max-age=31536000, immutable");
        EXPECT_EQ((*object)->headers["content-type"], "application/octet-stream");
        // gz carries the compressed length when there is one, and that is what the store holds;
        // otherwise the object is as long as the file itself.
        EXPECT_EQ((*object)->size, big.gz.value_or(big.size));
        auto envelope = store(bucket)->head("manifest.json");
        ASSERT_TRUE(envelope && *envelope);
        // Each release reuses the name manifest.json, so a cache has to ask the store again before
        // serving its copy. A stale manifest would hide a new release from players.
        EXPECT_EQ((*envelope)->headers["cache-control"], "no-cache");
        EXPECT_EQ((*envelope)->headers["content-type"], "application/json");
    }

    // A player installs from the anonymous public URLs; the big object resumes from a
    // part file that an earlier, interrupted run left behind.
    const fs::path player = m_home.path() / "player";
    // From here to the end of the test this string hides the fixture's stored() method. It holds
    // the object as uploaded, compressed if the release compressed it.
    const std::string stored = read(mirror() / platform::path_from_utf8(big_object));
    // The part file is named after the object, not the game file, and holds the first half of the
    // stored bytes. A resumed download must therefore ask for the range that starts at exactly
    // that length.
    write(player / ".ovlauncher" / "tmp" / (big.sha256 + (big.gz ? ".gz" : "") + ".part"),
          stored.substr(0, stored.size() / 2));
    // A second proxy keeps the launcher's requests apart from those of the pushes, which go
    // through m_proxy.
    S3Proxy reader(port_of(m_endpoint));
    const std::string via_reader = reader.url() + "/mirror-b/" + m_prefix;
    // Nothing was ever pushed under the first mirror's "-missing" folder, so the install can only
    // succeed by moving on to the second mirror, where the reader proxy records the download.
    auto installed = sync(player, {public_url("mirror-a") + "-missing", via_reader});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_EQ(read(player / "data" / "big.pak"), read(game() / "data" / "big.pak"));
    bool resumed = false;
    for (const std::string& line : reader.requests()) {
        // One request has to carry both the object's hash and the right offset. Stored plain, the
        // object is 3,145,728 bytes long and the line must contain "range=bytes=1572864-". Once
        // true, the flag stays true.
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
    // The proxy's record keeps growing, so the requests made before the rerun are dropped from
    // this copy. The cast is there because iterator arithmetic takes a signed distance.
    rerun.erase(rerun.begin(), rerun.begin() + static_cast<long>(before));
    for (const std::string& line : rerun) {
        EXPECT_EQ(line.find("/objects/"), std::string::npos) << line;
        // rfind with position 0 can match only at the start of the line, so it returns 0 exactly
        // when the request's method is HEAD.
        EXPECT_NE(line.rfind("HEAD ", 0), 0U) << line;
    }

    // An announced next release goes up after its objects, beside the current manifest;
    // the player's launcher fetches it ahead from the public URL.
    put("data/notes.txt", sized(6000, 'N'));
    // Only data/notes.txt differs from the current release, which is why the launcher later
    // reports a single file fetched ahead.
    ASSERT_EQ(release({"--next"}).exit_code, 0);
    const std::size_t mark = m_proxy.requests().size();
    auto announced = push({dest("mirror-a"), dest("mirror-b")});
    ASSERT_EQ(announced.exit_code, 0) << announced.err;
    auto sent = m_proxy.requests();
    sent.erase(sent.begin(), sent.begin() + static_cast<long>(mark));
    std::size_t last_sent_object = 0;
    std::size_t first_next = sent.size();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Unlike puts above, this record holds requests of every method, so the method is tested
        // as well as the path.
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
    // The fixture's sync() takes no extra flags, so the tool is run directly here, with the same
    // data folder that sync() uses.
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
        // The outer result above shows that the store answered; the empty inner one shows that the
        // announcement is really gone, not merely unreachable.
        EXPECT_FALSE(*next) << bucket;
    }
    EXPECT_EQ(sync(player, {public_url("mirror-b")}).exit_code, 0);
    EXPECT_EQ(read(player / "data" / "notes.txt"), sized(6000, 'N'));
}

// A first push fills the bucket, then the rerun's requests alone are counted. Only the number and
// kind of requests matter here, not the content that went up.
TEST_F(PushS3, ARerunLearnsWhatIsThereFromListingPagesNotRequestsPerFile)
{
    // More objects than one listing page holds (1,000 keys).
    put("game.exe", "the game");
    for (int i = 0; i < 1100; ++i) {
        // The number makes each text unique. Objects are named by hash, so equal files would share
        // one object and the listing might fit on a single page.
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
        // list-type=2 is the query parameter that marks an S3 version 2 listing, and each page of
        // a listing is a request of its own.
        pages += line.find("list-type=2") != std::string::npos ? 1 : 0;
    }
    // Two pages of objects/ and one of deltas/, before and after: a few requests, not 1,101.
    EXPECT_GE(pages, 4U);
    // The limit covers every request of the rerun, not just listings. Two pages and one page, done
    // twice, make six, which leaves room for the manifests but none for a request per object.
    EXPECT_LT(rerun.size(), 20U);
}

// The stored object is swapped for wrong bytes, then the same push runs without and with
// --verify-remote. The running count of PUTs for that object tells which of the two repaired it.
TEST_F(PushS3, VerifyRemoteFindsADamagedObjectOfTheRightLengthAndSendsItAgain)
{
    const std::string object = push_map_release();
    // push_map_release() returns a value, so it can only use EXPECT checks, which do not stop it.
    // This line ends the test if the set-up failed.
    ASSERT_FALSE(HasFailure());

    // Same length, other bytes: a listing cannot tell, a read-back can.
    publish::s3::Body damaged{sized(300000, 'x')};
    // The damaged bytes go straight to the store, past the proxy, so the PUT counts below hold
    // only the tool's uploads. The hash passed along is that of the damaged bytes, not the one in
    // the object's name.
    ASSERT_TRUE(
        store("mirror-a")->put(object, damaged, {}, publish::sigv4::sha256_hex(damaged.memory)));
    auto plain = push({dest("mirror-a")});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    // The single PUT is the one from push_map_release(); the plain push added none, as the listed
    // length still matched.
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
    // The release was made with --gzip never, so the object can be compared with the game file
    // byte for byte.
    EXPECT_EQ(stored, read(game() / "data" / "map.dat"));
}

// A push is cut short by an object that the second bucket refuses. The test then shows that
// players keep the old release, and that a rerun sends none of the object uploads recorded from
// the cut push again.
TEST_F(PushS3, InterruptedPushKeepsThePreviousReleaseAndTheRerunSendsOnlyTheRest)
{
    put("game.exe", "the game, first build");
    ASSERT_EQ(release().exit_code, 0);
    ASSERT_EQ(push({dest("mirror-a"), dest("mirror-b")}).exit_code, 0);

    for (int i = 0; i < 12; ++i) {
        // Length and seed both change with i, from 20,000 bytes of 'a' noise to 20,011 bytes of
        // 'l' noise, so there are twelve different objects to send.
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
        // No request of any method may name a manifest: putting one up while an object is missing
        // would point players at a release they cannot complete.
        EXPECT_EQ(line.find("manifest.json"), std::string::npos) << line;
        // The refused object is left out of the set, since the rerun has to be free to send it.
        if (line.rfind("PUT ", 0) == 0 && line.find(victim.sha256) == std::string::npos) {
            sent_before.insert(line);
        }
    }

    // Players still get the first release, whole, from both buckets.
    for (const std::string bucket : {"mirror-a", "mirror-b"}) {
        // Each bucket gets a player folder of its own, so the second install cannot pass on game
        // files left by the first.
        const fs::path player = m_home.path() / ("player-" + bucket);
        auto installed = sync(player, {public_url(bucket)});
        ASSERT_EQ(installed.exit_code, 0) << installed.err;
        EXPECT_EQ(read(player / "game.exe"), "the game, first build");
    }

    // A new proxy starts with no faults and an empty record. The URLs are spelled out because
    // dest() leads through m_proxy, where the fault is still set.
    S3Proxy clean(port_of(m_endpoint));
    auto rerun = publish({"push", "--pubkey", pubkey, mirror().string(),
                          "s3:" + clean.url() + "/mirror-a/" + m_prefix,
                          "s3:" + clean.url() + "/mirror-b/" + m_prefix});
    ASSERT_EQ(rerun.exit_code, 0) << rerun.err;
    std::size_t objects_sent = 0;
    for (const std::string& line : clean.requests()) {
        if (line.rfind("PUT ", 0) == 0 && line.find("/objects/") != std::string::npos) {
            ++objects_sent;
            // The lines begin with method and path, which are the same through either proxy, so
            // the two records can be compared directly.
            EXPECT_FALSE(sent_before.contains(line)) << line << " was sent twice";
        }
    }
    // At the least, the refused object is still missing from the second bucket.
    EXPECT_GE(objects_sent, 1U);
    const fs::path player = m_home.path() / "player-after";
    auto installed = sync(player, {public_url("mirror-b")});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_EQ(read(player / "game.exe"), "the game, second build");
}

TEST_F(PushS3, MultipartRetriesAFailedPartAloneAndAbortsWhatCannotFinish)
{
    put("game.exe", "the game");
    // Cut into 5 MiB parts this makes three: two full ones and a last one of 1,048,699 bytes.
    put("video.bik", sized(11 * 1024 * 1024 + 123, 'v'));
    ASSERT_EQ(release({"--gzip", "never"}).exit_code, 0);
    // The video is above the threshold and goes up in parts, while the tiny game.exe stays below
    // it and takes one plain PUT. S3 demands at least 5 MiB for every part but the last.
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
    // S3 aborts a multipart upload with a DELETE on the object's key, so this shows that the tool
    // cleaned up itself.
    EXPECT_FALSE(seen("DELETE /mirror-b/" + m_prefix).empty());

    // On the first bucket, the second part fails once and is sent again alone.
    m_proxy.clear_faults();
    const std::size_t before = m_proxy.requests().size();
    m_proxy.fail("partNumber=2", 1, 503);
    args = {dest("mirror-a")};
    args.insert(args.end(), small.begin(), small.end());
    auto done = push(args);
    ASSERT_EQ(done.exit_code, 0) << done.err;
    // Counts only what was recorded from the second push on, so the failed upload to the other
    // bucket does not blur the numbers.
    auto count = [&](const std::string& what) {
        const auto all = m_proxy.requests();
        return std::count_if(
            all.begin() + static_cast<long>(before), all.end(),
            [&](const std::string& line) { return line.find(what) != std::string::npos; });
    };
    // Starting and completing a multipart upload are POST requests in S3, so they do not add to
    // the PUTs.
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
    // The two profiles differ only in the secret. The environment's keys are removed next, so the
    // file is the only source left; the fixture's constructor sets the variables anew for the
    // following test.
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
    // Exit code 64 answers a command line that cannot be right, 1 a run that failed. "no
    // credentials" comes up because the file has only named profiles and that case names none.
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
        // The bad profile's secret contains the real one after "not-", so this one search would
        // catch either of them in the output.
        EXPECT_EQ(run.err.find(secret), std::string::npos);
        EXPECT_EQ(run.out.find(secret), std::string::npos);
    }
    // In the missing bucket case the first destination is sound, yet it received nothing either:
    // every destination has to pass before the first upload.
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

// Four releases are pushed to a private bucket, then pruned down to two: first refused, then as a
// dry run, then for real. Folder and bucket are compared after each step that could delete.
TEST_F(PushS3, CheckReadsAPrivateBucketAndPruneRetiresWhatNoKeptReleaseNeeds)
{
    // Four releases; the large file changes each time, so each release carries patches.
    auto object_of = [](const Manifest& m, const std::string& path) {
        // The path must be one that the manifest lists, since the search result is used without a
        // check for the end.
        const FileEntry& e = *std::find_if(m.files.begin(), m.files.end(),
                                           [&](const FileEntry& f) { return f.path == path; });
        return "objects/" + e.sha256.substr(0, 2) + "/" + e.sha256 + (e.gz ? ".gz" : "");
    };
    std::vector<Manifest> releases;
    std::string big = sized(200 * 1024, 'p');
    for (int r = 1; r <= 4; ++r) {
        put("game.exe", "the game");
        put("notes.txt", "notes of release " + std::to_string(r));
        // XOR with a non-zero value always changes the byte. big lives outside the loop, so
        // changes add up: release 1 alters byte 1000, release 2 also byte 2000, and neighbouring
        // releases differ in one byte only.
        big[static_cast<std::size_t>(r) * 1000] ^= 0x5a;
        put("data/big.pak", big);
        // The fourth release makes patches from the third only.
        ASSERT_EQ(release({"--gzip", "never", "--deltas", r == 4 ? "1" : "2"}).exit_code, 0);
        // The list counts from 0 and serials from 1, so releases[2] is the release with serial 3.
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

    // Keeping two releases keeps serials 3 and 4. The first large file and the second notes belong
    // to dropped releases only and must go; the third large file is still in use and must stay.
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
    // Covers the refused prune as well as the dry run: neither may have sent a single deletion.
    EXPECT_TRUE(seen("DELETE ").empty());

    auto pruned =
        publish({"prune", "--pubkey", pubkey, mirror().string(), dest("private-c"), "--keep", "2"});
    ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
    EXPECT_FALSE(fs::exists(mirror() / first_big));
    EXPECT_FALSE(*store("private-c")->head(first_big));
    EXPECT_FALSE(*store("private-c")->head(second_notes));
    EXPECT_TRUE(*store("private-c")->head(third_big));
    for (const std::string& where : {mirror().string(), dest("private-c")}) {
        // With --deltas the patches are checked too, so the prune must not have taken anything
        // that a kept release or its patches need.
        auto whole = publish({"check", "--pubkey", pubkey, "--deltas", where});
        EXPECT_EQ(whole.exit_code, 0) << where << "\n" << whole.out;
    }
}

TEST_F(PushS3, ABodyCutMidWayIsContinuedAndTheObjectIsSound)
{
    const std::string object = push_map_release();
    ASSERT_FALSE(HasFailure());
    // Recorded lines begin with method and path, so this string both picks the request to cut and
    // finds the object's reads in the record.
    const std::string get = "GET /mirror-a/" + m_prefix + "/" + object;

    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"check", {"check", "--pubkey", pubkey, dest("mirror-a")}},
        {"push --verify-remote",
         {"push", "--pubkey", pubkey, mirror().string(), dest("mirror-a"), "--verify-remote"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = m_proxy.requests().size();
        // Cuts one matching answer after 100,000 of the object's 300,000 bytes. The fault is set
        // anew in each round because it works only once.
        m_proxy.cut(get, 1, 100000);
        auto run = publish(c.args);
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        // The verifying push reports "differs" when an object's content is wrong, so its absence
        // shows that the two pieces were joined correctly.
        EXPECT_EQ(run.err.find("differs"), std::string::npos) << run.err;
        const auto all = m_proxy.requests();
        std::vector<std::string> reads;
        std::size_t sent_again = 0;
        for (std::size_t i = before; i < all.size(); ++i) {
            if (all[i].starts_with(get)) {
                // Keeps only what follows the path: nothing for a read of the whole object, or the
                // range for a continued one.
                reads.push_back(all[i].substr(get.size()));
            }
            // The condition adds 1 when true and 0 when false, which counts the uploads of this
            // object.
            sent_again += all[i].starts_with("PUT ") && all[i].find(object) != std::string::npos;
        }
        // Read once whole (cut), then from where it broke.
        EXPECT_EQ(reads, (std::vector<std::string>{"", " range=bytes=100000-"}));
        EXPECT_EQ(sent_again, 0U) << "a sound object is not sent again";
    }
}

} // namespace
} // namespace orvane::test
