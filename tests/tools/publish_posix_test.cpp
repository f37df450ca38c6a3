// orvane-publish on POSIX: the key file's permission bits under any umask, a write
// failing the way a full disk fails (a file size limit on the tool's process), and names
// that only a POSIX file system can hold (Windows devices, case twins, links).
#include "base/crypto.hpp"
#include "publish_fixture.hpp"
#include "support/sample_data.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <sodium.h>
#include <sys/stat.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::Publish;
using test::publish;
using test::random_bytes;

TEST_F(Publish, KeygenWritesAPrivateSeedFileOnceAndPubkeyReadsIt)
{
    const std::string seed_text = test::read(key_file());
    ASSERT_TRUE(std::regex_match(seed_text, std::regex("[0-9a-f]{64}\n")));
    struct stat st {};
    ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);

    // The file holds the seed of the key that keygen printed.
    ASSERT_GE(sodium_init(), 0);
    std::array<unsigned char, 32> seed{};
    for (std::size_t i = 0; i < 32; ++i) {
        seed[i] = static_cast<unsigned char>(std::stoi(seed_text.substr(2 * i, 2), nullptr, 16));
    }
    std::array<unsigned char, 32> pk{};
    std::array<unsigned char, 64> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    EXPECT_EQ(crypto::to_hex(pk.data(), pk.size()), pubkey);

    auto shown = publish({"pubkey", key_file().string()});
    EXPECT_EQ(shown.exit_code, 0);
    EXPECT_EQ(shown.out, pubkey + "\n");

    // Even a lax umask gives no one else a look, and an existing key is never replaced.
    const mode_t old_mask = ::umask(0);
    auto second = publish({"keygen", (m_dir / "other.key").string()});
    auto again = publish({"keygen", key_file().string()});
    ::umask(old_mask);
    ASSERT_EQ(second.exit_code, 0);
    ASSERT_EQ(::stat((m_dir / "other.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_NE(second.out, shown.out);
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_NE(again.err.find("never overwritten"), std::string::npos) << again.err;
    EXPECT_EQ(test::read(key_file()), seed_text);
    // No temporary file stays behind beside the keys.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir.path()), fs::directory_iterator()), 2);

    for (const auto& run : {shown, second, again}) {
        EXPECT_EQ(run.out.find(seed_text.substr(0, 64)), std::string::npos);
        EXPECT_EQ(run.err.find(seed_text.substr(0, 64)), std::string::npos);
    }
}

TEST_F(Publish, AFailedWriteLeavesThePublishedReleaseAsItWas)
{
    put("game.exe", "exe");
    ASSERT_EQ(release().exit_code, 0);
    const std::string before = test::read(mirror() / "manifest.json");

    // A file-size limit makes the big object's write fail the way a full disk would.
    put("data/big.bin", random_bytes(300000, 7));
    auto run = release({}, test::ToolLimits{100000});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("manifest.json was not changed"), std::string::npos) << run.err;
    EXPECT_EQ(test::read(mirror() / "manifest.json"), before);
    EXPECT_EQ(check().exit_code, 0);

    auto retried = release();
    ASSERT_EQ(retried.exit_code, 0) << retried.err;
    EXPECT_EQ(check().exit_code, 0);
}

/// What the launcher would refuse is refused here first. Windows cannot even hold most
/// of these names; the operators publish from Linux, where they can appear.
TEST_F(Publish, ReleaseRefusesWhatTheLauncherRefusesListingEveryOffender)
{
    put("game.exe", "exe");
    put("ok/fine.txt", "fine");
    put("data/GameData.pak", "pak");
    const std::vector<std::pair<std::string, std::string>> offenders = {
        {"CON.txt", "CON.txt"},
        {"maps/aux.dat", "aux.dat"},
        {".hidden", ".hidden"},
        {"trailing.", "trailing."},
        {"what?.txt", "what?.txt"},
        {"colon:name", "colon:name"},
        {"back\\slash", "back\\slash"},
        {"Data/Map.bin", "Data/Map.bin and data/map.bin"},
        {"data/map.bin", "Data/Map.bin and data/map.bin"},
        {std::string(120, 'd') + "/" + std::string(121, 'f'), "longer than 240 bytes"},
        {"bad\xff.bin", "bad\\xff.bin: the name is not valid UTF-8"},
        // On a Windows disk with short names this can open data/GameData.pak.
        {"data/GAMEDA~1.PAK", "'GAMEDA~1.PAK' has the shape of an 8.3 short name"},
        // Windows compares names without case in every script, and a file cannot share
        // its name with a folder there.
        {"DOCS", "DOCS and docs/: a file and a folder of the same name to Windows"},
        {"docs/readme.txt", "DOCS and docs/: a file and a folder of the same name to Windows"},
        {"\xc3\x84rger.txt", "\xc3\x84rger.txt and \xc3\xa4rger.txt: the same name to Windows"},
        {"\xc3\xa4rger.txt", "\xc3\x84rger.txt and \xc3\xa4rger.txt: the same name to Windows"},
    };
    for (const auto& [path, _] : offenders) {
        put(path, "x");
    }
    fs::create_symlink("/etc/hostname", game() / "link");

    auto run = release({"--game-exe", "missing.exe"});
    EXPECT_EQ(run.exit_code, 1);
    for (const auto& [path, expected] : offenders) {
        EXPECT_NE(run.err.find(expected), std::string::npos) << "not listed: " << expected << "\n"
                                                             << run.err;
    }
    EXPECT_NE(run.err.find("link: a symbolic link"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--game-exe missing.exe is not one of the files"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("fine.txt"), std::string::npos) << run.err;
    // Refused before the mirror was touched.
    EXPECT_FALSE(fs::exists(mirror()));
}

} // namespace
} // namespace orvane
