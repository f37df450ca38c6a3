// Drives orvane-publish as a process, the way operators and the end-to-end tests use it,
// and checks what it leaves in the mirror folder with the launcher's own decoder.
#include "base/crypto.hpp"
#include "base/gzip.hpp"
#include "base/http.hpp"
#include "mirror_write.hpp"
#include "publish_fixture.hpp"
#include "support/file_stamp.hpp"
#include "support/sample_data.hpp"
#include "support/temp_dir.hpp"
#include "tool_process.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <regex>
#include <set>
#include <sodium.h>
#include <thread>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::kTool;
using test::publish;
using test::Publish;
using test::TempDir;

using test::random_bytes;

/// Stops a server the way an operator does and expects it to shut down cleanly; where the
/// system cannot deliver the stop (Wine without a console), it was ended instead.
void expect_clean_stop(test::RunningTool& server)
{
    const int code = server.stop(SIGTERM);
    if (code != test::RunningTool::kStopNotDelivered) {
        EXPECT_EQ(code, 0);
    }
}
using test::text_like;

/// Object files under a mirror, by path relative to it, with their identity and mtime.
std::map<std::string, test::FileStamp> object_files(const fs::path& mirror)
{
    // The map is keyed by path and holds a stamp for each file, so two calls can be compared with
    // == to show that no object was added, removed or rewritten in between.
    std::map<std::string, test::FileStamp> out;
    // A recursive_directory_iterator throws on a folder that does not exist, so a mirror without
    // an object store gives an empty map instead.
    if (!fs::exists(mirror / "objects")) {
        return out;
    }
    for (const auto& entry : fs::recursive_directory_iterator(mirror / "objects")) {
        if (entry.is_regular_file()) {
            // generic_string writes forward slashes on every platform, so the keys read the same
            // under Windows and Linux.
            out[entry.path().lexically_relative(mirror).generic_string()] =
                test::stamp_of(entry.path());
        }
    }
    return out;
}


TEST_F(Publish, ReleaseRoundTripsEveryFileThroughTheMirror)
{
    // The six files cover different cases: content that does not compress, content that does, the
    // same content under two paths, an empty file and a path outside ASCII. The two atlas files
    // must end up as one object, which the count at the end depends on.
    const std::map<std::string, std::string> files = {
        {"game.exe", random_bytes(70000, 1)},
        {"data/atlas.txt", text_like(200000)},
        {"data/copy/atlas.txt", text_like(200000)},
        {"data/noise.bin", random_bytes(150000, 2)},
        {"data/empty.dat", ""},
        {"données/Éléments.txt", "accents"},
    };
    for (const auto& [path, content] : files) {
        put(path, content);
    }
    // This file sits in the game folder but is not in the table above, so the size comparison with
    // the manifest fails if release publishes it.
    put(".ovlauncher/state.json", "{}");
    // The launcher is written straight into m_dir and not through put, so it is not one of the
    // game files. It reaches the mirror through --launcher and gets its own entry in the manifest.
    test::write(m_dir / "launcher.exe", random_bytes(5000, 3));

    auto run = release({"--build", "77", "--launcher", (m_dir / "launcher.exe").string(),
                        "--launcher-version", "1.2.0"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("serial            1"), std::string::npos) << run.out;
    // A leftover temporary file would mean that the manifest was not moved into its final place.
    EXPECT_FALSE(fs::exists(mirror() / "manifest.json.tmp"));

    const Manifest manifest = published();
    EXPECT_EQ(manifest.serial, 1U);
    EXPECT_EQ(manifest.client.version, "2.3.4");
    EXPECT_EQ(manifest.client.build, 77U);
    EXPECT_EQ(manifest.game_exe, "game.exe");
    // The count is checked before the loop because the loop goes over the manifest: it notices a
    // path that should not be there, but a missing one shows up just in this comparison.
    ASSERT_EQ(manifest.files.size(), files.size());
    std::set<std::string> objects;
    for (const FileEntry& entry : manifest.files) {
        ASSERT_TRUE(files.contains(entry.path)) << entry.path;
        // Content is looked up by hash and stored form, then compared with the source bytes, so
        // this covers the object's name, its compression and its data at once.
        EXPECT_EQ(object_content(entry.sha256, entry.gz), files.at(entry.path)) << entry.path;
        // The hash names the uncompressed content, so the suffix is added to tell a compressed
        // object from a plain one. Two paths with equal content give the same string and count
        // once in the set.
        objects.insert(entry.sha256 + (entry.gz ? ".gz" : ""));
    }
    // Call this with a path the manifest lists, since the search result is dereferenced without a
    // test. The entry is returned as a copy.
    auto entry = [&](const std::string& path) {
        return *std::find_if(manifest.files.begin(), manifest.files.end(),
                             [&](const FileEntry& e) { return e.path == path; });
    };
    // Text shrinks well and is stored compressed; noise would not shrink by 10% and is not.
    EXPECT_TRUE(entry("data/atlas.txt").gz);
    EXPECT_FALSE(entry("data/noise.bin").gz);
    EXPECT_FALSE(entry("data/empty.dat").gz);

    ASSERT_TRUE(manifest.launcher);
    EXPECT_EQ(manifest.launcher->version, "1.2.0");
    EXPECT_EQ(object_content(manifest.launcher->sha256, manifest.launcher->gz),
              test::read(m_dir / "launcher.exe"));
    objects.insert(manifest.launcher->sha256 + (manifest.launcher->gz ? ".gz" : ""));
    // One object per distinct content, and nothing else in the store.
    EXPECT_EQ(object_files(mirror()).size(), objects.size());
    // Six game files hold five distinct contents, because the two atlas files are equal, and the
    // launcher adds one more: 5 + 1 = 6. That this equals the number of game files is a result of
    // the chosen data, so adding a file here with new or repeated content can break the equality.
    EXPECT_EQ(objects.size(), files.size());

    auto decoded = publish({"decode", "--pubkey", pubkey, (mirror() / "manifest.json").string()});
    EXPECT_EQ(decoded.exit_code, 0);
    // The whole output is compared, with its field order and the final newline, so scripts that
    // read it can rely on the form. The size is the 5000 bytes written above, gz is null because
    // random bytes are stored plain, and expires is null because the release was given no expiry.
    EXPECT_EQ(
        decoded.out,
        R"({"serial":1,"client":{"version":"2.3.4","build":77},"game_exe":"game.exe","files":6,)"
        R"("launcher":{"version":"1.2.0","sha256":")" +
            manifest.launcher->sha256 + R"(","size":5000,"gz":null},"expires":null})" + "\n");

    auto checked = check();
    EXPECT_EQ(checked.exit_code, 0) << checked.out;

    // The launcher's error record, for a key that did not sign it.
    auto wrong_key = publish(
        {"decode", "--pubkey", std::string(64, 'a'), (mirror() / "manifest.json").string()});
    // The key has the right length, so the command line is accepted and the failure comes from the
    // signature: status 1, not the 64 of a usage error. The error record goes to standard output,
    // where the decoded manifest would otherwise be.
    EXPECT_EQ(wrong_key.exit_code, 1);
    EXPECT_EQ(wrong_key.out,
              R"({"code":"signature","detail":"the manifest signature is not valid"})"
              "\n");
}

TEST_F(Publish, GzipModeDecidesHowObjectsAreStored)
{
    put("game.exe", random_bytes(20000, 4));
    put("readme.txt", text_like(20000));
    struct Case {
        std::string mode;
        bool exe_gz;
        bool text_gz;
    };
    // The three modes run one after another on the same mirror. The store therefore comes to hold
    // both forms of some contents side by side, and the manifest of each run has to name the form
    // its own mode calls for.
    for (const Case& c :
         {Case{"never", false, false}, Case{"always", true, true}, Case{"auto", false, true}}) {
        SCOPED_TRACE(c.mode);
        auto run = release({"--gzip", c.mode});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const Manifest manifest = published();
        for (const FileEntry& e : manifest.files) {
            // gz is an optional that is set when the object is stored compressed, so its presence
            // is the decision being tested. With auto, the random game.exe stays plain and the
            // text is compressed.
            EXPECT_EQ(e.gz.has_value(), e.path == "game.exe" ? c.exe_gz : c.text_gz) << e.path;
            EXPECT_EQ(object_content(e.sha256, e.gz), test::read(game() / e.path));
        }
    }
}

TEST_F(Publish, RerunningAddsOnlyNewObjectsAndRepairsDamagedOnes)
{
    put("game.exe", random_bytes(30000, 5));
    put("data/a.txt", text_like(50000));
    put("data/b.bin", random_bytes(40000, 6));
    ASSERT_EQ(release().exit_code, 0);
    // Taken before the second release, these stamps are the reference for the two comparisons
    // below that show existing objects were left alone.
    const auto first = object_files(mirror());
    ASSERT_EQ(first.size(), 3U);

    auto same = release();
    ASSERT_EQ(same.exit_code, 0) << same.err;
    EXPECT_NE(same.out.find("(0 new, 3 already there)"), std::string::npos) << same.out;
    EXPECT_EQ(object_files(mirror()), first);
    // The serial rises even though no file changed: a new manifest is signed while the store stays
    // as it was.
    EXPECT_EQ(published().serial, 2U);

    // The added suffix makes this content differ from the other files, so exactly one new object
    // is expected beside the three old ones.
    put("data/c.txt", text_like(30000) + "new");
    auto more = release();
    ASSERT_EQ(more.exit_code, 0) << more.err;
    EXPECT_NE(more.out.find("(1 new, 3 already there)"), std::string::npos) << more.out;
    const auto second = object_files(mirror());
    EXPECT_EQ(second.size(), 4U);
    for (const auto& [path, identity] : first) {
        // at throws when an object from the first release is gone, so the loop fails for a removed
        // object as well as for a rewritten one.
        EXPECT_EQ(second.at(path), identity) << path << " was rewritten";
    }

    // An object cut short (an interrupted copy) does not have the right length: it is
    // written again rather than trusted.
    const Manifest manifest = published();
    // This is a reference into manifest, which therefore has to stay alive and unchanged while
    // plain is in use.
    const FileEntry& plain =
        *std::find_if(manifest.files.begin(), manifest.files.end(),
                      [](const FileEntry& e) { return e.path == "data/b.bin"; });
    // Objects lie in a folder named after the first two characters of their hash. The random b.bin
    // is stored plain, so its object has no .gz suffix, and cutting it from 40000 to 100 bytes
    // makes its length wrong.
    fs::resize_file(mirror() / "objects" / plain.sha256.substr(0, 2) / plain.sha256, 100);
    auto repaired = release();
    ASSERT_EQ(repaired.exit_code, 0) << repaired.err;
    // A repaired object counts as new: of the four objects, the short one is written and three are
    // kept.
    EXPECT_NE(repaired.out.find("(1 new, 3 already there)"), std::string::npos) << repaired.out;
    EXPECT_EQ(check().exit_code, 0);

    // Objects of the right length whose content is damaged (a plain one and a compressed
    // one) are found by reading them back, said so, and written again from the game
    // folder; --trust-existing takes them by their length.
    const Manifest current = published();
    // The damaged bytes are prepared here and written to the mirror later by damage(). They are
    // made from the intact objects, with one byte in the middle changed and the length kept, so a
    // comparison of lengths cannot notice them.
    std::vector<std::pair<fs::path, std::string>> damaged;
    bool compressed = false;
    for (const FileEntry& entry : current.files) {
        if (entry.path == "data/b.bin" || entry.path == "data/a.txt") {
            compressed = compressed || entry.gz.has_value();
            const std::string name = "objects/" + entry.sha256.substr(0, 2) + "/" + entry.sha256 +
                                     (entry.gz ? ".gz" : "");
            std::string bytes = test::read(mirror() / name);
            bytes[bytes.size() / 2] ^= 0x55;
            damaged.emplace_back(mirror() / name, bytes);
        }
    }
    ASSERT_EQ(damaged.size(), 2U);
    // Guards the test data: if neither file were stored compressed, the steps below would pass
    // without covering damage inside a compressed object.
    ASSERT_TRUE(compressed) << "one damaged object is compressed";
    const auto damage = [&] {
        for (const auto& [path, bytes] : damaged) {
            test::write(path, bytes);
        }
    };
    damage();
    auto trusted = release({"--trust-existing"});
    ASSERT_EQ(trusted.exit_code, 0) << trusted.err;
    EXPECT_NE(trusted.out.find("(0 new, 4 already there)"), std::string::npos) << trusted.out;
    // release took the two objects by their length and succeeded, but check reads the content and
    // still finds them broken. The damage is thus still in place for the next release to repair.
    EXPECT_EQ(check().exit_code, 1);

    auto rewritten = release();
    ASSERT_EQ(rewritten.exit_code, 0) << rewritten.err;
    // Without --trust-existing the same mirror gives 2 new and 2 already there: both damaged
    // objects are written again and counted as new, and are also reported on the line for repaired
    // objects.
    EXPECT_NE(rewritten.out.find("(2 new, 2 already there)"), std::string::npos) << rewritten.out;
    EXPECT_NE(rewritten.out.find("repaired objects  2"), std::string::npos) << rewritten.out;
    for (const auto& [path, bytes] : damaged) {
        EXPECT_NE(rewritten.err.find(path.lexically_relative(mirror()).generic_string()),
                  std::string::npos)
            << rewritten.err;
    }
    EXPECT_NE(rewritten.err.find("written again from the game folder"), std::string::npos)
        << rewritten.err;
    EXPECT_EQ(check().exit_code, 0) << check().out;
}

TEST_F(Publish, SerialRisesWithEveryReleaseAndNeverGoesBack)
{
    put("game.exe", "exe");
    struct Step {
        std::vector<std::string> args;
        int exit_code;
        std::uint64_t serial_after;
    };
    // The steps build on one another, since they share one mirror. An explicit serial must be
    // strictly above the published one, so 10 is accepted after 2, then refused when repeated, and
    // 3 is refused as lower. Without the option the serial is the published one plus one, so the
    // last step gives 11, which also shows that the refused runs used up no number.
    const std::vector<Step> steps = {
        {{}, 0, 1},
        {{}, 0, 2},
        {{"--serial", "10"}, 0, 10},
        {{"--serial", "10"}, 1, 10},
        {{"--serial", "3"}, 1, 10},
        {{}, 0, 11},
    };
    for (const Step& step : steps) {
        // The first step finds no manifest yet and keeps an empty string. The copy is compared
        // just for the refused steps, which come after a manifest has been published.
        const std::string before =
            fs::exists(mirror() / "manifest.json") ? test::read(mirror() / "manifest.json") : "";
        auto run = release(step.args);
        // ASSERT ends the test here, because every later step counts on the serial this one should
        // have left.
        ASSERT_EQ(run.exit_code, step.exit_code) << ::testing::PrintToString(step.args) << run.err;
        EXPECT_EQ(published().serial, step.serial_after);
        if (step.exit_code != 0) {
            EXPECT_NE(run.err.find("is not above the published serial"), std::string::npos)
                << run.err;
            EXPECT_EQ(test::read(mirror() / "manifest.json"), before);
        }
    }

    // A manifest this key cannot verify has no trustworthy serial: nothing is replaced.
    ASSERT_EQ(publish({"keygen", (m_dir / "stranger.key").string()}).exit_code, 0);
    const std::string before = test::read(mirror() / "manifest.json");
    // The command is spelled out so that it can carry the other key and yet aim at the same game
    // folder and mirror.
    auto stranger =
        publish({"release", "--key", (m_dir / "stranger.key").string(), "--from", game().string(),
                 "--to", mirror().string(), "--client-version", "9", "--game-exe", "game.exe"});
    EXPECT_EQ(stranger.exit_code, 1);
    EXPECT_NE(stranger.err.find("does not verify with this key"), std::string::npos)
        << stranger.err;
    EXPECT_EQ(test::read(mirror() / "manifest.json"), before);
}

TEST_F(Publish, CheckListsMissingTruncatedAndCorruptedObjects)
{
    put("game.exe", random_bytes(10000, 8));
    put("gone.bin", random_bytes(10000, 9));
    put("short.txt", text_like(40000));
    put("flipped.bin", random_bytes(10000, 10));
    put("inflated.txt", text_like(30000) + "different");
    ASSERT_EQ(release().exit_code, 0);
    const Manifest manifest = published();
    // Builds the path from the manifest's hashes without looking at the disk, so it still works
    // for an object that has been removed or damaged.
    auto object = [&](const std::string& path) {
        const FileEntry& e = *std::find_if(manifest.files.begin(), manifest.files.end(),
                                           [&](const FileEntry& f) { return f.path == path; });
        return mirror() / "objects" / e.sha256.substr(0, 2) / (e.sha256 + (e.gz ? ".gz" : ""));
    };
    fs::remove(object("gone.bin"));
    // One byte less is enough for a wrong length, the smallest cut that check has to notice.
    fs::resize_file(object("short.txt"), fs::file_size(object("short.txt")) - 1);
    std::string flipped = test::read(object("flipped.bin"));
    // A single changed bit in the middle of the 10000 bytes keeps the length right, so reading the
    // object and hashing it is what reveals the damage.
    flipped[5000] = static_cast<char>(flipped[5000] ^ 1);
    test::write(object("flipped.bin"), flipped);
    std::string inflated = test::read(object("inflated.txt"));
    inflated[inflated.size() / 2] = static_cast<char>(inflated[inflated.size() / 2] ^ 0x55);
    test::write(object("inflated.txt"), inflated);

    auto run = check();
    EXPECT_EQ(run.exit_code, 1);
    // Each pair is a path and a text its report line must contain. The empty text is found in any
    // line, so for the damaged compressed object the test asks that it be reported but leaves the
    // wording open.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"gone.bin", "missing"},
        {"short.txt", "bytes, expected"},
        {"flipped.bin", "content does not match its SHA-256"},
        {"inflated.txt", ""},
    };
    for (const auto& [path, problem] : expected) {
        const std::string relative = object(path).lexically_relative(mirror()).generic_string();
        // A report line starts with the object's path, followed by the game path in brackets.
        // Searching for the whole prefix ties the problem to the right file, and the line is then
        // cut at its newline so that a text from another line cannot satisfy the check.
        const std::size_t at = run.out.find(relative + " (" + path + "): ");
        ASSERT_NE(at, std::string::npos) << path << "\n" << run.out;
        const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
        EXPECT_NE(line.find(problem), std::string::npos) << line;
    }
    // game.exe was left intact, so it must not be named; together with the count of 4 this rules
    // out false reports.
    EXPECT_EQ(run.out.find("game.exe"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("4 problems found"), std::string::npos) << run.out;

    // A manifest that does not verify is reported as the launcher would see it.
    std::string envelope = test::read(mirror() / "manifest.json");
    // The searched text is 11 characters long, so an offset of 12 is the second character of the
    // payload value. Changing one bit there alters the signed data while the envelope keeps its
    // length and its signature.
    envelope[envelope.find("\"payload\":\"") + 12] ^= 1;
    test::write(mirror() / "manifest.json", envelope);
    auto forged = check();
    EXPECT_EQ(forged.exit_code, 1);
    EXPECT_NE(forged.out.find("manifest.json: the manifest signature is not valid"),
              std::string::npos)
        << forged.out;
}

TEST_F(Publish, ServeAnswersRangeRequestsAndNothingOutsideTheMirror)
{
    put("game.exe", random_bytes(100000, 11));
    // Stored plain, the object has the same bytes as game.exe and a name without suffix, so the
    // range served below can be compared directly with the source file.
    ASSERT_EQ(release({"--gzip", "never"}).exit_code, 0);
    test::write(m_dir / "secret.txt", "outside");
    const FileEntry exe = published().files.front();
    const std::string object = "/objects/" + exe.sha256.substr(0, 2) + "/" + exe.sha256;
    const std::string content = test::read(game() / "game.exe");

    // Port 0 lets the system pick a free port, so tests running at the same time do not collide.
    // The server prints its address as its first line, and reading that line both waits until it
    // is up and tells which port it got. The prefix is given with a trailing slash and printed
    // without it.
    test::RunningTool server(kTool,
                             {"serve", mirror().string(), "--port", "0", "--prefix", "live/"});
    const std::string base = server.read_line();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(base, match, std::regex(R"(http://127\.0\.0\.1:(\d+)/live)")))
        << base;
    httplib::Client client("127.0.0.1", std::stoi(match[1]));

    // Both ends of an HTTP byte range are included, so 1000-1999 is 1000 bytes, the same as
    // substr(1000, 1000). The client offers gzip on purpose: a body encoded on the way would no
    // longer match the offsets of the stored object, so the answer must carry no Content-Encoding.
    auto ranged =
        client.Get("/live" + object, {{"Range", "bytes=1000-1999"}, {"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->status, 206);
    EXPECT_EQ(ranged->body, content.substr(1000, 1000));
    EXPECT_EQ(ranged->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(ranged->has_header("Content-Encoding"));

    auto whole = client.Get("/live/manifest.json");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, test::read(mirror() / "manifest.json"));

    // The paths cover a request without the prefix, folder listings, an object form that is not
    // stored, the tool's own working folder, parent steps both plain and percent-encoded, one that
    // would stay inside the mirror, and a real hash under another folder. Each must get a proper
    // 404 answer; a dropped connection fails the ASSERT.
    for (const std::string& path : std::vector<std::string>{
             "/manifest.json", "/live/objects/", "/live/objects/" + exe.sha256.substr(0, 2) + "/",
             "/live" + object + ".gz", "/live/.orvane-publish/lock", "/live/../secret.txt",
             "/live/%2e%2e/secret.txt", "/live/objects/../manifest.json",
             "/live/objects/00/" + exe.sha256}) {
        auto refused = client.Get(path);
        ASSERT_TRUE(refused) << path;
        EXPECT_EQ(refused->status, 404) << path;
    }
    // check reads the served mirror through the launcher's HTTP client.
    auto served = publish({"check", "--pubkey", pubkey, base});
    EXPECT_EQ(served.exit_code, 0) << served.out;
    // substr(1) drops the leading slash. With it the right side would be an absolute path, and the
    // path operator would then discard mirror() and point at the root of the file system.
    fs::remove(mirror() / object.substr(1));
    // This time the address ends in a slash, which must not end up in the reported object path.
    auto gone = publish({"check", "--pubkey", pubkey, base + "/"});
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_NE(gone.out.find(object.substr(1) + " (game.exe): missing (HTTP 404 Not Found)"),
              std::string::npos)
        << gone.out;

    expect_clean_stop(server);
}

TEST_F(Publish, TheLaunchersDownloadEngineInstallsAServedReleaseExactly)
{
    std::map<std::string, std::string> files = {
        {"game.exe", random_bytes(300000, 12)},
        {"data/lore.txt", text_like(400000)},
        {"data/again/lore.txt", text_like(400000)},
        {"data/empty", ""},
    };
    for (const auto& [path, content] : files) {
        put(path, content);
    }
    ASSERT_EQ(release().exit_code, 0);

    test::RunningTool server(kTool, {"serve", mirror().string(), "--port", "0"});
    const std::string base = server.read_line();
    auto client = http::Client::create();
    ASSERT_TRUE(client);
    auto envelope = (*client)->get(base + "/manifest.json");
    ASSERT_TRUE(envelope);
    // The envelope goes through the decoder with the public key first, so the file list used for
    // the download comes from a manifest whose signature was verified.
    auto manifest = decode_manifest(envelope->body, key);
    ASSERT_TRUE(manifest) << manifest.error().detail();

    const fs::path installed = m_dir / "player";
    ProgressState progress;
    LocalState state;
    // This runs the launcher's code in the test process against the real server process. The
    // target folder is new, so nothing can be taken over from an earlier install and all the
    // content has to come from the mirror.
    auto done = download_pool(installed, manifest->files, {base}, **client, progress, state);
    ASSERT_TRUE(done) << done.error().detail();
    for (const auto& [path, content] : files) {
        EXPECT_EQ(test::read(installed / path), content) << path;
    }
    // The state must have an entry for each of the four paths, including the empty file and the
    // second path with the same content.
    EXPECT_EQ(state.files.size(), files.size());
    // The HTTP client is destroyed before the server is told to stop, so the shutdown does not
    // have to wait for connections the client may still hold.
    client->reset();
    expect_clean_stop(server);
}

TEST_F(Publish, ReleaseWarnsOfTrapsAndNamesItsKey)
{
    put("game.exe", "exe");
    put("mods/a.pak", "a");
    put("notes", "a file");
    // The folder holds game.exe, so the name given differs just in letter case. The release still
    // succeeds with a warning, and the manifest takes the spelling of the real file.
    auto first = release({"--game-exe", "GAME.exe"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_NE(first.err.find(
                  "warning: --game-exe GAME.exe differs in letter case from the file game.exe"),
              std::string::npos)
        << first.err;
    EXPECT_EQ(published().game_exe, "game.exe");
    EXPECT_NE(first.out.find("signed for key    " + pubkey), std::string::npos) << first.out;

    // Paths that change kind: the launcher replaces only what it installed itself.
    fs::remove_all(game() / "mods");
    fs::remove(game() / "notes");
    put("mods", "now a file");
    put("notes/today.txt", "now a folder");
    auto second = release();
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_NE(
        second.err.find("warning: mods was a folder in the published release and is a file now"),
        std::string::npos)
        << second.err;
    EXPECT_NE(
        second.err.find("warning: notes was a file in the published release and is a folder now"),
        std::string::npos)
        << second.err;
    // This release uses the spelling of the real file, so the warning about letter case must be
    // gone.
    EXPECT_EQ(second.err.find("game.exe"), std::string::npos) << second.err;
}

TEST_F(Publish, ServeRefusesAPortAnotherServerHolds)
{
    put("game.exe", "exe");
    ASSERT_EQ(release().exit_code, 0);
    test::RunningTool first(kTool, {"serve", mirror().string(), "--port", "0"});
    const std::string base = first.read_line();
    // Without a prefix the printed address ends with the port, so everything after the last colon
    // is the port number.
    const std::string port = base.substr(base.rfind(':') + 1);

    // publish waits for the process to end, so the second server has to give up by itself while
    // the first one still holds the port.
    auto second = publish({"serve", mirror().string(), "--port", port});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("port " + port + " on 127.0.0.1 is already in use"),
              std::string::npos)
        << second.err;
    expect_clean_stop(first);
}

TEST(PublishUsage, HelpForTheToolAndEachCommandExitsZero)
{
    // Naming the vector type on the first element fixes the element type of the whole list; the
    // bare braces after it are converted to it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"keygen", "--help"},
                                                 {"pubkey", "--help"},
                                                 {"release", "--help"},
                                                 {"check", "-h"},
                                                 {"resign", "--help"},
                                                 {"decode", "--help"},
                                                 {"serve", "--help"}}) {
        auto run = publish(args);
        EXPECT_EQ(run.exit_code, 0) << ::testing::PrintToString(args) << run.err;
        EXPECT_NE(run.out.find("usage: orvane-publish"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("exit status"), std::string::npos) << run.out;
    }
    auto release_help = publish({"release", "--help"});
    for (const char* option :
         {"--key", "--from", "--to", "--client-version", "--game-exe", "--serial", "--build",
          "--launcher", "--launcher-version", "--gzip", "--trust-existing"}) {
        EXPECT_NE(release_help.out.find(option), std::string::npos) << option;
    }
}

TEST(PublishUsage, MalformedCommandLinesExitWithUsage)
{
    // Each row breaks a rule of the command line: a missing or repeated option, a missing or extra
    // argument, or a value out of form. Port 70000 is above the highest port, 65535; the durations
    // fail for having no unit (14), for being zero (0d), for two units (1d12h) or for being
    // negative (-1d). Names such as k, g and m are placeholders that need not exist.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"keygen"},
        {"keygen", "a", "b"},
        {"release", "--from", "g", "--to", "m", "--client-version", "1", "--game-exe", "x"},
        {"release", "--key", "k", "--from", "g", "--to", "m", "--client-version", "1", "--game-exe",
         "x", "--gzip", "sometimes"},
        {"release", "--key", "k", "--from", "g", "--to", "m", "--client-version", "1", "--game-exe",
         "x", "--launcher", "l.exe"},
        {"release", "--key", "k", "--from", "g", "--to", "m", "--client-version", "1", "--game-exe",
         "x", "--serial", "-1"},
        {"release", "--key", "k", "--key", "k2", "--from", "g", "--to", "m", "--client-version",
         "1", "--game-exe", "x"},
        {"check", "mirror"},
        {"check", "--pubkey", "abc", "mirror"},
        {"decode", "--pubkey", std::string(64, '0')},
        {"serve", "m", "--port", "70000"},
        {"serve", "m", "--prefix", "../up"},
        {"serve", "m", "--verbose"},
        {"release", "--key", "k", "--from", "g", "--to", "m", "--client-version", "", "--game-exe",
         "x"},
        {"release", "--key", "k", "--from", "g", "--to", "m", "--client-version", "1", "--game-exe",
         "x", "--trust-existing=yes"},
        {"release", "--key", "k", "--from", "g", "--to", "m", "--client-version", "1", "--game-exe",
         "x", "--expires-in", "14"},
        {"resign", "--key", "k", "--to", "m"},
        {"resign", "--key", "k", "--to", "m", "--expires-in", "0d"},
        {"resign", "--key", "k", "--to", "m", "--expires-in", "1d12h"},
        {"resign", "--key", "k", "--to", "m", "--expires-in", "200w", "extra"},
        {"check", "--pubkey", std::string(64, '0'), "--warn-within", "-1d", "m"},
    };
    for (const auto& args : cases) {
        auto run = publish(args);
        // Status 64 keeps a wrongly typed command apart from status 1, which the other tests
        // expect when a well-formed command is refused or finds a problem.
        EXPECT_EQ(run.exit_code, 64) << ::testing::PrintToString(args);
        EXPECT_NE(run.err.find("usage:"), std::string::npos) << ::testing::PrintToString(args);
    }
}

} // namespace
} // namespace orvane

namespace orvane {
namespace {

/// Two releases: a patch is made only for the archive that changed a little (not for
/// unchanged, small or wholly replaced files), the index lists exactly it, and
/// `check --deltas` decodes it, and notices when it is damaged.
TEST_F(Publish, ReleaseMakesPatchesForChangedFilesAndCheckDecodesThem)
{
    // Random bytes do not compress, so a small patch for this file can come just from reusing the
    // old version, not from squeezing the new one.
    const std::string big = random_bytes(300000, 21);
    put("game.exe", random_bytes(10000, 20));
    put("data/big.pak", big);
    put("data/same.pak", random_bytes(200000, 22));
    put("data/small.txt", text_like(1000));
    put("data/replaced.pak", random_bytes(200000, 23));
    ASSERT_EQ(release().exit_code, 0);
    const Manifest first = published();

    std::string changed = big;
    // The replacement keeps the length at 300000, and the insertion brings it to 304096 and moves
    // everything after offset 200000. The patch therefore has to find old data at a shifted
    // position as well as at its old place.
    changed.replace(50000, 3000, random_bytes(3000, 24));
    changed.insert(200000, random_bytes(4096, 25));
    put("data/big.pak", changed);
    put("data/small.txt", text_like(1000) + "changed");
    put("data/replaced.pak", random_bytes(200000, 26));
    auto second_run = release();
    ASSERT_EQ(second_run.exit_code, 0) << second_run.err;
    // Three paths got new content but the expected count is 2, so not every changed file is a
    // candidate for a patch. Of the candidates, big.pak gets one because it kept most of its
    // bytes.
    EXPECT_NE(second_run.out.find("patches           1 of 2 changed files"), std::string::npos)
        << second_run.out;
    const Manifest second = published();
    const auto hash_of = [](const Manifest& m, const std::string& path) {
        return std::find_if(m.files.begin(), m.files.end(),
                            [&](const FileEntry& f) { return f.path == path; })
            ->sha256;
    };
    const std::string from = hash_of(first, "data/big.pak");
    const std::string to = hash_of(second, "data/big.pak");
    // A patch is named after the hashes of the old and the new content and lies in a folder named
    // after the first two characters of the new hash.
    const fs::path patch = mirror() / "deltas" / to.substr(0, 2) / (from + "-" + to + ".zst");
    ASSERT_TRUE(fs::exists(patch));
    // The new version adds 3000 + 4096 = 7096 random bytes that the patch must carry. The limit of
    // 20000 leaves room for overhead and is still far below the 304096 bytes of the whole file.
    EXPECT_LT(fs::file_size(patch), 20000U);
    // The index is named after the serial of the new release. Comparing the whole text shows that
    // it lists this one patch and that the size it gives is the real file size.
    EXPECT_EQ(test::read(mirror() / "deltas" / (std::to_string(second.serial) + ".json")),
              "[{\"from\":\"" + from + "\",\"to\":\"" + to +
                  "\",\"size\":" + std::to_string(fs::file_size(patch)) + "}]\n");
    // manifest.json now holds serial 2, so the first manifest survives as a copy in the tool's own
    // folder, filed by serial.
    EXPECT_TRUE(fs::exists(mirror() / ".orvane-publish" / "manifests" / "1.json"));
    EXPECT_TRUE(fs::exists(mirror() / ".orvane-publish" / "manifests" / "2.json"));

    auto decoded = publish({"check", "--pubkey", pubkey, "--deltas", mirror().string()});
    EXPECT_EQ(decoded.exit_code, 0) << decoded.out << decoded.err;
    EXPECT_NE(decoded.out.find("1 patches (each decoded)"), std::string::npos) << decoded.out;

    std::string damaged = test::read(patch);
    // One flipped bit leaves the length as the index states it, so the plain check still passes
    // and the one with --deltas has to fail.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x20);
    test::write(patch, damaged);
    EXPECT_EQ(check().exit_code, 0) << "the length is right; only decoding tells";
    auto refused = publish({"check", "--pubkey", pubkey, "--deltas", mirror().string()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.out.find(patch.lexically_relative(mirror()).generic_string()),
              std::string::npos)
        << refused.out;

    // The next release needs the same patch: the damaged one is made again, not listed.
    auto third_run = release();
    ASSERT_EQ(third_run.exit_code, 0) << third_run.err;
    auto repaired = publish({"check", "--pubkey", pubkey, "--deltas", mirror().string()});
    EXPECT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
    // A passing check would also fit an index that simply left the patch out. That the bytes
    // differ from the damaged ones shows the file was really written again.
    EXPECT_NE(test::read(patch), damaged);
}


/// A release signed with an expiry: check watches it, resign keeps it valid without
/// touching a file, and the patches go on as if resign had never run.
TEST_F(Publish, ExpiryIsSignedKeptValidByResignAndWatchedByCheck)
{
    const std::string big = random_bytes(300000, 31);
    put("game.exe", random_bytes(10000, 30));
    put("data/big.pak", big);
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The clock is read after the command ran, so the expiry lies a little below now + in. For two
    // hours and a release made 3 seconds ago it is now + 7197, within the window from now + 7080
    // to now + 7205. A manifest without expiry counts as 0 and fails.
    const auto expires_about = [&](const Manifest& m, std::int64_t in) {
        const auto at = m.expires ? static_cast<std::int64_t>(*m.expires) : 0;
        return at >= now() + in - 120 && at <= now() + in + 5;
    };
    auto first = release({"--expires-in", "2h"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_NE(first.out.find("  expires           "), std::string::npos) << first.out;
    EXPECT_TRUE(expires_about(published(), 2 * 3600));

    auto soon = check();
    // Status 3 means the release is still valid but expires within the warning time. The same
    // release passes with a warning time of 90 minutes, since two hours lie beyond it.
    EXPECT_EQ(soon.exit_code, 3) << "two hours is within the default day" << soon.out;
    EXPECT_NE(soon.out.find("expires: "), std::string::npos) << soon.out;
    EXPECT_EQ(publish({"check", "--pubkey", pubkey, "--warn-within", "90m", mirror().string()})
                  .exit_code,
              0);

    // A second release with a patch, then signed again: the same files and objects, one
    // serial more, a new expiry, and the patch index under the new serial too.
    std::string changed = big;
    changed.replace(1000, 2000, random_bytes(2000, 32));
    put("data/big.pak", changed);
    ASSERT_EQ(release({"--expires-in", "2h"}).exit_code, 0);
    const Manifest second = published();
    // Reads the content of every file a player could fetch, leaving out the tool's own folder,
    // which may change as commands run. Comparing bytes rather than times shows exactly what a
    // command altered.
    const auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(mirror())) {
            const std::string relative = entry.path().lexically_relative(mirror()).generic_string();
            if (entry.is_regular_file() && !relative.starts_with(".orvane-publish")) {
                files[relative] = test::read(entry.path());
            }
        }
        return files;
    };
    auto before = snapshot();
    auto resigned = publish({"resign", "--key", key_file().string(), "--to", mirror().string(),
                             "--expires-in", "7d"});
    ASSERT_EQ(resigned.exit_code, 0) << resigned.err;
    EXPECT_NE(resigned.out.find("expires"), std::string::npos) << resigned.out;
    const Manifest third = published();
    EXPECT_EQ(third.serial, second.serial + 1);
    EXPECT_TRUE(expires_about(third, 7 * 86400));
    ASSERT_EQ(third.files.size(), second.files.size());
    // Comparing by index also requires the order of the files to be the same, not just the set.
    for (std::size_t i = 0; i < third.files.size(); ++i) {
        EXPECT_EQ(third.files[i].path, second.files[i].path);
        EXPECT_EQ(third.files[i].sha256, second.files[i].sha256);
        EXPECT_EQ(third.files[i].gz, second.files[i].gz);
    }
    auto after = snapshot();
    const std::string old_index = "deltas/" + std::to_string(second.serial) + ".json";
    const std::string new_index = "deltas/" + std::to_string(third.serial) + ".json";
    ASSERT_TRUE(after.contains(new_index));
    // The files did not change, so the patches listed for the old serial still apply, and the
    // index under the new serial has to be an exact copy.
    EXPECT_EQ(after[new_index], before[old_index]);
    EXPECT_NE(after["manifest.json"], before["manifest.json"]);
    // The two expected differences, the new index and the manifest, are taken out of the maps.
    // What is left must then be equal, so any other file added, lost or changed fails the
    // comparison.
    after.erase(new_index);
    after.erase("manifest.json");
    before.erase("manifest.json");
    EXPECT_EQ(after, before) << "nothing else is touched";
    EXPECT_EQ(publish({"check", "--pubkey", pubkey, "--deltas", mirror().string()}).exit_code, 0);

    // The next real release patches from the two real ones before it: the re-signed
    // copy does not take the place of the first.
    std::string again = changed;
    again.replace(100000, 2000, random_bytes(2000, 33));
    put("data/big.pak", again);
    // Serial 1 holds big, serial 2 holds changed, and serial 3 is the re-signed copy of 2. Going
    // back two serials from here would reach 3 and 2, which both hold changed, and the patch from
    // big would be missing. Finding both hashes in the index shows that the copy was passed over.
    ASSERT_EQ(release({"--deltas", "2"}).exit_code, 0);
    const Manifest fourth = published();
    EXPECT_FALSE(fourth.expires) << "an expiry is given per release";
    const std::string index =
        test::read(mirror() / "deltas" / (std::to_string(fourth.serial) + ".json"));
    EXPECT_NE(index.find(crypto::sha256_hex(big)), std::string::npos) << index;
    EXPECT_NE(index.find(crypto::sha256_hex(changed)), std::string::npos) << index;
    EXPECT_NE(check().out.find("expires: never"), std::string::npos);

    // Expired: its own status, for the monitor to page someone.
    ASSERT_EQ(publish({"resign", "--key", key_file().string(), "--to", mirror().string(),
                       "--expires-in", "1s"})
                  .exit_code,
              0);
    // The wait is 200 ms longer than the expiry of one second, so the release has run out by the
    // time check reads it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    auto expired = check();
    // Status 4 is kept apart from 3, which warns ahead of time, and from 1, which stands for a
    // broken mirror or a refusal.
    EXPECT_EQ(expired.exit_code, 4) << expired.out;
    EXPECT_NE(expired.out.find("expired"), std::string::npos) << expired.out;

    // Nothing to sign, or signed with another key: refused, and nothing changes.
    const std::string manifest = test::read(mirror() / "manifest.json");
    auto other = publish({"keygen", (m_dir / "other.key").string()});
    ASSERT_EQ(other.exit_code, 0);
    auto wrong = publish({"resign", "--key", (m_dir / "other.key").string(), "--to",
                          mirror().string(), "--expires-in", "7d"});
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_NE(wrong.err.find("does not verify with this key"), std::string::npos) << wrong.err;
    EXPECT_EQ(test::read(mirror() / "manifest.json"), manifest);
    // This folder was not created, so there is no manifest to sign again, and resign must refuse
    // instead of starting a mirror.
    auto empty = publish({"resign", "--key", key_file().string(), "--to",
                          (m_dir / "nothing").string(), "--expires-in", "7d"});
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_NE(empty.err.find("holds no release"), std::string::npos) << empty.err;
}

TEST_F(Publish, ANextReleaseWaitsBesideTheCurrentOneUntilItIsMadeCurrent)
{
    put("game.exe", random_bytes(10000, 40));
    put("data/big.pak", random_bytes(200000, 41));
    ASSERT_EQ(release().exit_code, 0);
    const std::string current = test::read(mirror() / "manifest.json");

    // Announced: objects as usual, the signed manifest beside the current one.
    const std::string added = random_bytes(50000, 42);
    put("data/new.pak", added);
    auto next = release({"--next", "--available-at", "2026-12-20T10:00Z"});
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_NE(next.out.find("as the next release"), std::string::npos) << next.out;
    EXPECT_EQ(test::read(mirror() / "manifest.json"), current) << "players still install serial 1";
    auto announced = decode_manifest(test::read(mirror() / "manifest.next.json"), key);
    ASSERT_TRUE(announced) << announced.error().detail();
    EXPECT_EQ(announced->serial, 2U);
    // The number is 2026-12-20 10:00 UTC in seconds since 1970: 1797724800 for the start of that
    // day plus 36000 for ten hours. The time is given to the minute and check prints it with
    // seconds.
    EXPECT_EQ(announced->available_at, std::optional<std::uint64_t>(1797760800));
    EXPECT_EQ(published().serial, 1U);

    // check follows both; prune keeps what the next release needs.
    auto checked = check();
    EXPECT_EQ(checked.exit_code, 0) << checked.out;
    EXPECT_NE(checked.out.find("next: serial 2: 3 files"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("available 2026-12-20T10:00:00Z"), std::string::npos) << checked.out;
    // This is the folder named after the first two characters of the hash, not the object itself,
    // so the loop below finds the file whether or not it is stored with .gz.
    const fs::path added_object = mirror() / "objects" / crypto::sha256_hex(added).substr(0, 2);
    // With --keep 1 the current release is the one to keep, and it does not use new.pak. The
    // object survives because prune also counts what the announced manifest refers to.
    auto pruned = publish({"prune", "--pubkey", pubkey, mirror().string(), "--keep", "1"});
    ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
    EXPECT_TRUE(fs::exists(added_object)) << pruned.out;
    EXPECT_EQ(check().exit_code, 0);

    // A broken object of the next release is the check's problem too.
    for (const auto& entry : fs::recursive_directory_iterator(added_object)) {
        if (entry.is_regular_file()) {
            test::write(entry.path(), "damaged");
        }
    }
    auto damaged = check();
    EXPECT_EQ(damaged.exit_code, 1);
    EXPECT_NE(damaged.out.find("manifest.next.json: objects/"), std::string::npos) << damaged.out;
    ASSERT_EQ(release({"--next"}).exit_code, 0) << "the damaged object is written again";
    EXPECT_EQ(check().exit_code, 0);
    // The current release is still serial 1, so counting from it would give 2 again. The new
    // announcement counts from the replaced one, 2, and becomes 3.
    EXPECT_EQ(decode_manifest(test::read(mirror() / "manifest.next.json"), key)->serial, 3U)
        << "a next release replaced follows the one it replaces";

    // Made current: the same serial, nothing new, and the announcement goes.
    auto day = release();
    ASSERT_EQ(day.exit_code, 0) << day.err;
    EXPECT_NE(day.out.find("(0 new"), std::string::npos) << day.out;
    EXPECT_NE(day.out.find("manifest.next.json removed"), std::string::npos) << day.out;
    EXPECT_EQ(published().serial, 3U);
    EXPECT_FALSE(published().available_at);
    EXPECT_FALSE(fs::exists(mirror() / "manifest.next.json"));
    EXPECT_NE(check().out.find("serial 3:"), std::string::npos);

    // A current release while another is announced keeps the announcement when it
    // stays below it, and replaces it when it does not.
    put("data/new.pak", random_bytes(50000, 43));
    ASSERT_EQ(release({"--next", "--serial", "10"}).exit_code, 0);
    put("data/new.pak", random_bytes(50000, 44));
    // new.pak now differs from the announced content, so this release does not take over serial 10
    // but follows the current one: 3 + 1 = 4. The announcement stays, being above it. The next
    // release asks for 10 itself, which the announcement no longer exceeds, so it is removed.
    ASSERT_EQ(release().exit_code, 0);
    EXPECT_EQ(published().serial, 4U);
    EXPECT_TRUE(fs::exists(mirror() / "manifest.next.json"));
    ASSERT_EQ(release({"--serial", "10"}).exit_code, 0);
    EXPECT_FALSE(fs::exists(mirror() / "manifest.next.json"));

    // The daily re-sign never lets the current release reach the announced one.
    put("data/new.pak", random_bytes(50000, 45));
    ASSERT_EQ(release({"--next"}).exit_code, 0);
    // The current serial is 10 here and the announcement got 11. Signing again raises the current
    // one to 11, which the announcement already holds, so the announcement is signed again too and
    // moves to 12. Their order is kept, and the announced release stays installable as an update.
    const std::uint64_t announced_serial =
        decode_manifest(test::read(mirror() / "manifest.next.json"), key)->serial;
    auto resigned = publish({"resign", "--key", key_file().string(), "--to", mirror().string(),
                             "--expires-in", "7d"});
    ASSERT_EQ(resigned.exit_code, 0) << resigned.err;
    EXPECT_EQ(published().serial, announced_serial);
    EXPECT_EQ(decode_manifest(test::read(mirror() / "manifest.next.json"), key)->serial,
              announced_serial + 1);
    EXPECT_EQ(check().exit_code, 0);
    // The checks below look for the absence of this file, so they have to start without it; the
    // ASSERT also shows that it was there until now.
    ASSERT_TRUE(fs::remove(mirror() / "manifest.next.json"));

    // Misused options change nothing.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--available-at", "2026-12-20T10:00Z"},
          std::vector<std::string>{"--next", "--available-at", "2026-12-20 10:00"},
          std::vector<std::string>{"--next", "--available-at", "2026-12-20T10:00+01:00"}}) {
        auto refused = release(args);
        EXPECT_EQ(refused.exit_code, 64) << ::testing::PrintToString(args) << refused.err;
        EXPECT_FALSE(fs::exists(mirror() / "manifest.next.json"));
    }
    // The current release stands at 11 after the re-sign, so 10 is too low. The command itself is
    // well formed, hence status 1 and not 64.
    EXPECT_EQ(release({"--next", "--serial", "10"}).exit_code, 1) << "not above the current one";
    EXPECT_FALSE(fs::exists(mirror() / "manifest.next.json"));
}

TEST_F(Publish, OneCommandAtATimeWorksOnAMirrorFolderAndTheOthersRefuseNamingIt)
{
    put("game.exe", "the game");
    put("data/level.pak", random_bytes(20000, 60));
    ASSERT_EQ(release().exit_code, 0);
    // The first manifest is kept to look up the hash of the old level.pak, which prune has to name
    // at the end.
    const Manifest first = published();
    put("data/level.pak", random_bytes(20000, 61));
    ASSERT_EQ(release({"--deltas", "0"}).exit_code, 0);
    // The manifest and the object stamps are taken before the lock, as the state every refused
    // command must leave behind.
    const std::string manifest = test::read(mirror() / "manifest.json");
    const auto objects = object_files(mirror());

    // A release holds the folder, as one being written does, for as long as this scope.
    {
        // The lock is taken inside the test process and lasts as long as held does, so the inner
        // braces decide when the folder is free again. The commands below run as processes of
        // their own and meet it from outside.
        auto held = publish::lock_mirror(mirror(), "release");
        ASSERT_TRUE(held) << held.error().message;
        // The expected message names the process id of this test, since it is the holder. The text
        // stops before the time, which the test cannot know exactly.
        const std::string holder = "in use by release (process " +
                                   std::to_string(publish::os::process_id()) + ", since ";
        // Each command is wrapped in a function so that it starts inside the loop, while the lock
        // is held. The dry run is in the list because it has to be refused too, although it would
        // delete nothing.
        const std::vector<std::pair<std::string, std::function<test::ToolRun()>>> cases = {
            {"release", [&] { return release(); }},
            {"resign",
             [&] {
                 return publish({"resign", "--key", key_file().string(), "--to",
                                 mirror().string(), "--expires-in", "7d"});
             }},
            {"prune",
             [&] { return publish({"prune", "--pubkey", pubkey, mirror().string(), "--keep", "1"}); }},
            {"prune --dry-run",
             [&] {
                 return publish(
                     {"prune", "--pubkey", pubkey, mirror().string(), "--keep", "1", "--dry-run"});
             }},
            // Refused before any destination is reached: nothing listens there.
            {"push",
             [&] {
                 return publish({"push", "--pubkey", pubkey, mirror().string(),
                                 "s3:http://127.0.0.1:9/bucket"});
             }},
        };
        for (const auto& [name, run] : cases) {
            SCOPED_TRACE(name);
            const test::ToolRun refused = run();
            EXPECT_EQ(refused.exit_code, 1) << refused.out;
            EXPECT_NE(refused.err.find(holder), std::string::npos) << refused.err;
            EXPECT_NE(refused.err.find("Nothing was changed"), std::string::npos) << refused.err;
            EXPECT_EQ(test::read(mirror() / "manifest.json"), manifest);
            EXPECT_EQ(object_files(mirror()), objects);
        }
    }

    // Once it lets go, prune runs, and says what it decides from.
    auto pruned = publish({"prune", "--pubkey", pubkey, mirror().string(), "--keep", "1"});
    ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
    EXPECT_NE(pruned.out.find("deciding from this folder's history only"), std::string::npos)
        << pruned.out;
    // The second release replaced level.pak, so with one release kept its old object is no longer
    // needed, and the output of prune has to name its hash. The check that follows shows that the
    // current release lost nothing.
    const FileEntry& old_level =
        *std::find_if(first.files.begin(), first.files.end(),
                      [](const FileEntry& e) { return e.path == "data/level.pak"; });
    EXPECT_NE(pruned.out.find(old_level.sha256), std::string::npos) << pruned.out;
    EXPECT_EQ(check().exit_code, 0);
}

} // namespace
} // namespace orvane
