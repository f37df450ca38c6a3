// Updates from a mirror behind a CDN: nginx on 127.0.0.1 serving a mirror folder over TLS,
// where the client and the server agree on HTTP/2 by ALPN. nginx's access log tells which
// protocol served each request.

#include "base/http.hpp"
#include "support/nginx.hpp"
#include "support/release.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_files.hpp"
#include "update/download.hpp"
#include "update/mirrors.hpp"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::Nginx;
using test::NginxRequest;
using test::Release;
using test::TempDir;

// Mirror::publish signs the manifest with this key and Http2Mirror::fetch checks it against the
// public half, so both must keep using the same one. The fixed seed gives every run the same key.
const test::SigningKey kKey = test::SigningKey::from_seed(11);

/// Half random bytes, half runs of one letter: the larger sizes span many DATA frames
/// and flow-control windows, and gzip has something to do.
std::string content(std::size_t n, std::uint32_t seed)
{
    std::string out(n, '\0');
    // The arithmetic is unsigned and wraps at 32 bits, so the same size and seed give the same
    // bytes on every call. The tests rely on that: two files made by content(120'000, 5) end up as
    // one object.
    std::uint32_t state = seed * 2654435761U + 1;
    for (std::size_t i = 0; i < n; ++i) {
        // Each 4,096-byte block has 2,048 random bytes, then 2,048 copies of one letter that moves
        // on by one per block. With seed 1, bytes 2048 to 4095 are 'b' and bytes 6144 to 8191 are
        // 'c'.
        if (i % 4096 < 2048) {
            state = state * 1664525U + 1013904223U;
            // The top byte is used because the low bits of such a generator repeat after short
            // cycles, which gzip could compress.
            out[i] = static_cast<char>(state >> 24);
        } else {
            out[i] = static_cast<char>('a' + (i / 4096 + seed) % 26);
        }
    }
    return out;
}

// Options for a local mirror: a refused object is retried after milliseconds, while the 10 s stall
// limit leaves a loaded machine time to answer.
DownloadOptions fast()
{
    DownloadOptions options;
    options.stall = 10s;
    options.retry_pause = 20ms;
    options.rename = RenameRetry{1, 1ms};
    return options;
}

/// A release written into `root`/www/m and served from there by nginx: over TLS with
/// HTTP/2 offered when `tls` is given, else over plain HTTP/1.1.
class Mirror {
public:
    // The release is on disk before nginx starts, because m_www is initialized first. Both helpers
    // are static, so they can run while the object is still being built.
    Mirror(const Release& release, const std::filesystem::path& root, const test::TlsSet* tls)
        : m_www(publish(release, root)), m_nginx(m_www, root / "nginx", options(tls))
    {
    }

    [[nodiscard]] std::string base() const { return m_nginx.url("/m"); }

    /// Where the mirror folder holds an entry's object.
    [[nodiscard]] std::filesystem::path object(const FileEntry& entry) const
    {
        // The prefix is "m" without a leading slash: appending an absolute path would replace
        // m_www instead of extending it.
        return m_www / object_url("m", entry);
    }

    /// Every request served, once nginx has finished them all.
    [[nodiscard]] std::vector<NginxRequest> served()
    {
        // The server has to stop before its log is read, or the last requests could be absent.
        // Nothing can be downloaded from this mirror afterwards, so call this last.
        m_nginx.stop();
        return m_nginx.requests();
    }

private:
    static std::filesystem::path publish(const Release& release, const std::filesystem::path& root)
    {
        release.write_mirror(root / "www/m", kKey);
        // The parent of "m" is returned as the folder to serve, which is why base() and the object
        // URLs start with /m.
        return root / "www";
    }

    static test::NginxOptions options(const test::TlsSet* tls)
    {
        test::NginxOptions options{.access_log = true};
        if (tls != nullptr) {
            options.cert = tls->signed_by_authority.cert;
            options.key = tls->signed_by_authority.key;
        }
        return options;
    }

    // Must stay declared before m_nginx, whose constructor takes this path: members are
    // initialized in the order of declaration.
    std::filesystem::path m_www;
    Nginx m_nginx;
};

class Http2Mirror : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Nginx::program()) {
            GTEST_SKIP() << "nginx is not installed (scripts/bootstrap installs nginx-light)";
        }
        // nginx started by root serves files as "nobody": the mirrors must be readable.
        std::filesystem::permissions(
            dir.path(),
            std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
            std::filesystem::perm_options::add);
        std::filesystem::create_directories(dir / "tls");
        tls = test::make_tls_set(dir / "tls");
        // A fatal assertion inside a helper only leaves that helper. This check ends the set-up
        // too, and the test body is then not run.
        ASSERT_FALSE(HasFatalFailure());
        // The client is given the test authority as its root, the one that signed the certificate
        // Mirror::options hands to nginx.
        auto made = http::Client::create({.roots_pem = test::read(tls.authority)}, {});
        ASSERT_TRUE(made) << made.error().text;
        client = *made;
    }

    /// The manifest as the launcher fetches it.
    std::vector<FileEntry> fetch(const Mirror& mirror)
    {
        auto fetched = fetch_manifest(*client, {mirror.base()}, kKey.public_key);
        // ASSERT_TRUE needs a function returning void, so a failure is recorded here and an empty
        // list returned. Callers check the number of files before they use an entry.
        EXPECT_TRUE(fetched) << fetched.error().detail();
        return fetched ? fetched->manifest.files : std::vector<FileEntry>{};
    }

    /// The download phase for `files` into `game`.
    Result<void> download(const Mirror& mirror, const std::filesystem::path& game,
                          const std::vector<FileEntry>& files)
    {
        // Progress and state start empty on each call, so a resumed download can only build on the
        // part files in the staging folder. With a single mirror in the list, every retry goes
        // back to the same server.
        ProgressState progress;
        LocalState state;
        return download_pool(game, files, {mirror.base()}, *client, progress, state, fast());
    }

    TempDir dir;
    TempDir game;
    test::TlsSet tls;
    std::shared_ptr<http::Client> client;
};

TEST_F(Http2Mirror, InstallsAReleaseWithEveryRequestOverHttp2)
{
    Release release;
    release.game_exe = "bin/game.exe";
    release.files = {
        {"bin/game.exe", content(3'000'000, 1)},
        {"bin/engine.so", content(900'000, 2)},
        {"data/packs/world.pak", content(1'500'000, 3)},
        {"data/packs/sound.pak", content(400'000, 4)},
        {"data/text/en.txt", std::string(250'000, 'e')},
        {"data/maps/one.map", content(120'000, 5)},
        {"data/maps/copy.map", content(120'000, 5)}, // the same object as one.map
        {"data/tiny.cfg", "fullscreen=1\n"},
        {"empty.cfg", ""},
    };
    release.compressed = {
        {"bin/engine.so", true}, {"data/packs/world.pak", true}, {"data/text/en.txt", true}};
    Mirror mirror(release, dir / "h2", &tls);

    const std::vector<FileEntry> files = fetch(mirror);
    ASSERT_EQ(files.size(), release.files.size());
    auto installed = download(mirror, game.path(), files);
    ASSERT_TRUE(installed) << installed.error().detail();
    for (const auto& [path, data] : release.files) {
        EXPECT_EQ(test::read(game / path), data) << path;
    }

    // A multiset keeps duplicates, so an object fetched twice makes the comparison fail. Of the
    // nine files, the empty one needs no request and copy.map shares an object with one.map: seven
    // objects and the manifest, eight requests.
    std::multiset<std::string> expected = {"/m/manifest.json"};
    for (const FileEntry& entry : files) {
        if (entry.size > 0 && entry.path != "data/maps/copy.map") {
            expected.insert(object_url("/m", entry));
        }
    }
    std::multiset<std::string> uris;
    for (const NginxRequest& request : mirror.served()) {
        uris.insert(request.uri);
        EXPECT_EQ(request.protocol, "HTTP/2.0") << request.uri;
        EXPECT_EQ(request.status, 200) << request.uri;
        EXPECT_FALSE(request.range) << request.uri;
    }
    EXPECT_EQ(uris, expected) << "the manifest and each object, once";
}

/// Part files left by an interrupted run, of a plain and of a compressed object, are
/// continued where they end.
TEST_F(Http2Mirror, ResumesPartFilesWithRangeRequests)
{
    const std::string plain = content(1'200'000, 7);
    const std::string packed = content(1'600'000, 8);
    Release release;
    release.files = {{"game.exe", plain}, {"data.pak", packed}};
    release.compressed = {{"data.pak", true}};
    Mirror mirror(release, dir / "h2", &tls);

    const std::vector<FileEntry> files = fetch(mirror);
    ASSERT_EQ(files.size(), 2U);
    std::map<std::string, std::string> ranges; // object URI -> Range sent
    for (const FileEntry& entry : files) {
        const std::string object = test::read(mirror.object(entry));
        // The cut is made in the stored object, so for data.pak the offset counts compressed
        // bytes. An object of 1,200,000 bytes keeps 480,000 and must be continued with
        // "bytes=480000-".
        const std::size_t kept = object.size() * 2 / 5;
        test::write(staging_dir(game.path()) / part_file_name(entry), object.substr(0, kept));
        ranges[object_url("/m", entry)] = "bytes=" + std::to_string(kept) + "-";
    }

    auto installed = download(mirror, game.path(), files);
    ASSERT_TRUE(installed) << installed.error().detail();
    EXPECT_EQ(test::read(game / "game.exe"), plain);
    EXPECT_EQ(test::read(game / "data.pak"), packed);

    std::map<std::string, std::string> seen;
    for (const NginxRequest& request : mirror.served()) {
        EXPECT_EQ(request.protocol, "HTTP/2.0") << request.uri;
        if (request.uri == "/m/manifest.json") {
            // The manifest is fetched whole, so the checks for status 206 and a range do not apply
            // to it.
            continue;
        }
        EXPECT_EQ(request.status, 206) << request.uri;
        // emplace reports false for a URI already seen, which catches a second fetch. A request
        // without a range is stored as "(none)" and then fails the comparison with the expected
        // offsets.
        EXPECT_TRUE(seen.emplace(request.uri, request.range.value_or("(none)")).second)
            << "fetched twice: " << request.uri;
    }
    EXPECT_EQ(seen, ranges);
}

/// A damaged object is refused after its three attempts, over HTTP/2 as over HTTP/1.1.
TEST_F(Http2Mirror, DamagedObjectIsRefusedOverHttp2AsOverHttp1)
{
    struct Damage {
        const char* name;
        bool compressed;
        void (*apply)(std::string& object);
    };
    // A flipped byte leaves the object's length unchanged, so a size check alone would miss it;
    // the added byte makes the object longer than the manifest says. All three cases must end as
    // "corrupt".
    const Damage damages[] = {
        {"flipped_byte", false, [](std::string& o) { o[o.size() / 2] ^= 0x01; }},
        {"flipped_byte_gzip", true, [](std::string& o) { o[o.size() / 2] ^= 0x01; }},
        {"one_byte_more", false, [](std::string& o) { o += 'x'; }},
    };
    for (const bool over_tls : {true, false}) {
        const std::string protocol = over_tls ? "HTTP/2.0" : "HTTP/1.1";
        for (const Damage& damage : damages) {
            SCOPED_TRACE(protocol + " " + damage.name);
            const std::string data = content(600'000, 21);
            Release release;
            release.files = {{"game.exe", data}};
            if (damage.compressed) {
                release.compressed = {{"game.exe", true}};
            }
            // Each case gets a folder of its own, such as "2.0flipped_byte". substr(5) drops
            // "HTTP/", whose slash would otherwise nest the folder.
            Mirror mirror(release, dir / (protocol.substr(5) + damage.name),
                          over_tls ? &tls : nullptr);
            const std::vector<FileEntry> files = fetch(mirror);
            ASSERT_EQ(files.size(), 1U);
            std::string object = test::read(mirror.object(files[0]));
            damage.apply(object);
            // The object is damaged only after the release was published and its manifest fetched,
            // so the entry still describes the intact bytes.
            test::write(mirror.object(files[0]), object);

            // A new game folder per case keeps part files and installed files of earlier cases out
            // of this one.
            TempDir into;
            auto installed = download(mirror, into.path(), files);
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().code(), "corrupt") << installed.error().detail();
            EXPECT_FALSE(std::filesystem::exists(into / "game.exe"));

            const auto served = mirror.served();
            EXPECT_EQ(served.size(), 4U) << "the manifest and three attempts";
            for (const NginxRequest& request : served) {
                EXPECT_EQ(request.protocol, protocol) << request.uri;
            }
        }
    }
}

} // namespace
} // namespace orvane
