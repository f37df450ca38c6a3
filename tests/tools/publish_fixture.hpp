/*
 * Each test gets its own temporary folder and a key pair made by the tool itself. Tests fill the
 * game folder with put(), publish it with release(), then read the mirror back through published()
 * and object_content() or run the tool's own check().
 */
#pragma once
// orvane-publish run as a process, and a fixture with a key, a game folder and a mirror
// folder: shared by the portable tests and those that need POSIX.

#include "base/crypto.hpp"
#include "base/gzip.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"
#include "tool_process.hpp"
#include "update/manifest.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

namespace fs = std::filesystem;

inline const std::string kTool = ORVANE_PUBLISH_TOOL;

inline ToolRun publish(const std::vector<std::string>& args, const ToolLimits& limits = {})
{
    return run_tool(kTool, args, limits);
}

class Publish : public ::testing::Test {
protected:
    Publish()
    {
        auto made = publish({"keygen", key_file().string()});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        // The tool prints the public key first, as 64 hex digits for 32 bytes; what follows them
        // is cut off.
        pubkey = made.out.substr(0, 64);
        key = *parse_public_key(pubkey);
    }

    fs::path key_file() const { return m_dir / "publisher.key"; }
    fs::path game() const { return m_dir / "game"; }
    fs::path mirror() const { return m_dir / "mirror"; }

    void put(const std::string& path, const std::string& content)
    {
        write(game() / platform::path_from_utf8(path), content);
    }

    ToolRun release(std::vector<std::string> extra = {}, const ToolLimits& limits = {}) const
    {
        std::vector<std::string> args = {
            "release", "--key",           key_file().string(), "--from", game().string(),
            "--to",    mirror().string(), "--client-version",  "2.3.4"};
        // The default is added just when the caller names no --game-exe, so the option is not
        // given twice.
        if (std::find(extra.begin(), extra.end(), "--game-exe") == extra.end()) {
            extra.insert(extra.end(), {"--game-exe", "game.exe"});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return publish(args, limits);
    }

    Manifest published() const
    {
        // Decoding takes the public key, so a manifest signed with another one fails the test; the
        // caller then gets an empty Manifest and can go on.
        auto manifest = decode_manifest(read(mirror() / "manifest.json"), key);
        EXPECT_TRUE(manifest) << manifest.error().detail();
        return manifest ? *manifest : Manifest{};
    }

    /// The content an entry's object gives once the launcher has decompressed it.
    std::string object_content(const std::string& sha256, std::optional<std::uint64_t> gz) const
    {
        // Objects are grouped by the first two digits of their hash: "ab12…" is stored as
        // objects/ab/ab12…, with ".gz" added when compressed.
        const fs::path path =
            mirror() / "objects" / sha256.substr(0, 2) / (sha256 + (gz ? ".gz" : ""));
        const std::string stored = read(path);
        if (!gz) {
            return stored;
        }
        // `gz` is the size of the compressed object as stored, not of its content.
        EXPECT_EQ(stored.size(), *gz) << path;
        auto content = gzip::decompress(stored);
        EXPECT_TRUE(content) << path;
        return content ? *content : std::string();
    }

    ToolRun check() const { return publish({"check", "--pubkey", pubkey, mirror().string()}); }

    TempDir m_dir;
    std::string pubkey;
    PublicKey key{};
};

} // namespace orvane::test
