// orvane-publish push and prune beside other commands on the same mirror folder, and
// what push refuses to send: against the run's radosgw, through the recording proxy.
#include "publish_s3_fixture.hpp"

#include <functional>
#include <thread>

namespace orvane::test {
namespace {

/// The one patch a mirror folder holds, as a path below it; empty when it holds none.
std::string patch_in(const fs::path& mirror_dir)
{
    std::string patch;
    for (const auto& entry : fs::recursive_directory_iterator(mirror_dir / "deltas")) {
        if (entry.path().extension() == ".zst") {
            patch = entry.path().lexically_relative(mirror_dir).generic_string();
        }
    }
    return patch;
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

    auto pushed =
        while_held("PUT /mirror-a/" + m_prefix + "/objects/",
                   {"push", "--pubkey", pubkey, mirror().string(), dest("mirror-a")}, [&] {
                       put("game.exe", "the game, second build");
                       auto refused = release();
                       EXPECT_EQ(refused.exit_code, 1);
                       EXPECT_NE(refused.err.find("in use by push (process "), std::string::npos)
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
                {"release",
                 [&] {
                     return release({"--deltas", "0"});
                 }},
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
    const std::string patch = patch_in(mirror());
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
    auto alone =
        publish({"prune", "--pubkey", pubkey, mirror().string(), "--keep", "1", "--dry-run"});
    ASSERT_EQ(alone.exit_code, 0) << alone.err;
    EXPECT_NE(alone.out.find("deciding from this folder's history only"), std::string::npos);
    for (const std::string& file : live) {
        EXPECT_NE(alone.out.find("would remove the mirror folder: " + file), std::string::npos)
            << file << "\n"
            << alone.out;
    }

    // A destination serving what does not verify stops the prune; nothing goes.
    std::string forged = read(mirror() / "manifest.json");
    forged[forged.size() / 2] ^= 1;
    publish::s3::Body body{forged};
    ASSERT_TRUE(
        store("mirror-b")->put("manifest.json", body, {}, publish::sigv4::sha256_hex(forged)));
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

    // The withdrawn release's patch leads between contents no release of the folder names
    // any more: push cannot check it, so it stays behind, named.
    auto pushed = push({dest("mirror-a")});
    ASSERT_EQ(pushed.exit_code, 0) << pushed.err;
    EXPECT_NE(pushed.err.find(patch + ": not sent"), std::string::npos) << pushed.err;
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
    put("video.bik", sized(11 * 1024 * 1024, 'v'));
    ASSERT_EQ(release().exit_code, 0);
    const Manifest second = published();
    const FileEntry& notes =
        *std::find_if(second.files.begin(), second.files.end(),
                      [](const FileEntry& e) { return e.path == "notes.txt"; });
    ASSERT_TRUE(notes.gz) << "a compressible file is stored compressed";
    const std::string patch = patch_in(mirror());
    ASSERT_FALSE(patch.empty()) << "the changed file gets a patch";

    // One byte flipped in the middle, the length kept: only the content can tell. A
    // compressed object or a patch is caught before the first upload; a plain object
    // goes up under its name's hash, and one sent in parts is hashed whole on the way,
    // its upload abandoned before it is completed.
    struct Case {
        std::string file;
        std::string says;
        bool sends_nothing;
    };
    const std::vector<Case> cases = {
        {object_of(second, "notes.txt"), "nothing was uploaded", true},
        {patch, "nothing was uploaded", true},
        {object_of(second, "video.bik"), "the upload was aborted", false},
    };
    const std::vector<std::string> in_parts = {"--multipart-threshold", "6MiB", "--part-size",
                                               "5MiB"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = mirror() / platform::path_from_utf8(c.file);
        const std::string sound = read(file);
        std::string rotted = sound;
        rotted[rotted.size() / 2] ^= 0x10;
        write(file, rotted);
        const std::size_t before = m_proxy.requests().size();
        std::vector<std::string> args = {dest("mirror-a")};
        args.insert(args.end(), in_parts.begin(), in_parts.end());
        auto refused = push(args);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.err.find(file.string() + ": "), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
        const auto requests = m_proxy.requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].find("manifest.json"), std::string::npos) << requests[i];
            if (c.sends_nothing) {
                EXPECT_NE(requests[i].rfind("PUT ", 0), 0U) << requests[i];
            }
        }
        EXPECT_EQ(stored("mirror-a", "manifest.json"), served);
        EXPECT_FALSE(*store("mirror-a")->head(object_of(second, "video.bik")));
        auto unfinished = store("mirror-a")->list_multipart();
        ASSERT_TRUE(unfinished);
        EXPECT_TRUE(unfinished->empty());
        write(file, sound);
    }

    auto sound = push({dest("mirror-a"), "--multipart-threshold", "6MiB", "--part-size", "5MiB"});
    ASSERT_EQ(sound.exit_code, 0) << sound.err;
    auto checked = publish({"check", "--pubkey", pubkey, "--deltas", public_url("mirror-a")});
    EXPECT_EQ(checked.exit_code, 0) << checked.out;
}

} // namespace
} // namespace orvane::test
