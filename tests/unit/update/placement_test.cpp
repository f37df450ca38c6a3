#include "update/placement.hpp"

#include "base/crypto.hpp"
#include "base/gzip.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::TempDir;

std::string gzip(std::string_view data) { return gzip::compress(data); }

FileEntry entry_for(std::string path, std::string_view content, std::optional<std::uint64_t> gz = std::nullopt)
{
    return FileEntry{std::move(path), crypto::sha256_hex(content), content.size(), gz};
}

TEST(Placement, NamesInTheStagingFolderAndOnTheMirror)
{
    FileEntry plain{"a", std::string(64, 'c'), 5, std::nullopt};
    FileEntry packed{"b", "ab" + std::string(62, '0'), 5, 3};
    EXPECT_EQ(object_url("http://127.0.0.1:9/v2", plain), "http://127.0.0.1:9/v2/objects/cc/" + plain.sha256);
    EXPECT_EQ(object_url("http://m", packed), "http://m/objects/ab/" + packed.sha256 + ".gz");
    EXPECT_EQ(part_file_name(plain), plain.sha256 + ".part");
    EXPECT_EQ(part_file_name(packed), packed.sha256 + ".gz.part");
    EXPECT_EQ(with_last_extension("/t/h.gz.part", "ok"), "/t/h.gz.ok");
    EXPECT_EQ(with_last_extension("/t/h.ok", "copy3"), "/t/h.copy3");
    EXPECT_EQ(transfer_length(plain), 5U);
    EXPECT_EQ(transfer_length(packed), 3U);
}

TEST(FinishObject, VerifiesPlainAndCompressedObjects)
{
    TempDir dir;
    const std::string content(3 * 1024 * 1024 + 5, 'z');
    const std::string packed = gzip(content);
    const FileEntry plain = entry_for("data/plain.bin", content);
    const FileEntry compressed = entry_for("data/packed.bin", content, packed.size());

    test::write(dir / part_file_name(plain), content);
    auto ok = finish_object(dir / part_file_name(plain), plain);
    ASSERT_TRUE(ok) << ok.error().detail();
    EXPECT_EQ(*ok, dir / (plain.sha256 + ".ok"));
    EXPECT_EQ(test::read(*ok), content);
    EXPECT_FALSE(std::filesystem::exists(dir / part_file_name(plain)));

    test::write(dir / part_file_name(compressed), packed);
    auto unpacked = finish_object(dir / part_file_name(compressed), compressed);
    ASSERT_TRUE(unpacked) << unpacked.error().detail();
    EXPECT_EQ(*unpacked, dir / (compressed.sha256 + ".gz.ok"));
    EXPECT_EQ(test::read(*unpacked), content);
}

TEST(FinishObject, RefusesWrongContentAndCleansUp)
{
    TempDir dir;
    const FileEntry entry = entry_for("data/a.bin", "expected");
    const std::pair<std::string, std::string> rows[] = {
        {"expecte", "a file did not match its hash: data/a.bin"},   // short
        {"expectex", "a file did not match its hash: data/a.bin"},  // same size, other bytes
        {"expected!", "a file did not match its hash: data/a.bin"}, // longer
    };
    for (const auto& [content, detail] : rows) {
        test::write(dir / part_file_name(entry), content);
        auto result = finish_object(dir / part_file_name(entry), entry);
        ASSERT_FALSE(result) << content;
        EXPECT_EQ(result.error().detail(), detail);
        EXPECT_FALSE(std::filesystem::exists(dir / part_file_name(entry)));
        EXPECT_FALSE(std::filesystem::exists(dir / (entry.sha256 + ".ok")));
    }

    const FileEntry packed = entry_for("data/p.bin", "expected", 20);
    std::string damaged = gzip("expected");
    damaged[damaged.size() / 2] ^= 0x55;
    test::write(dir / part_file_name(packed), damaged);
    auto result = finish_object(dir / part_file_name(packed), packed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "corrupt");
    EXPECT_EQ(result.error().payload().rfind("data/p.bin: ", 0), 0U) << result.error().payload();
}

TEST(PlaceFile, CopiesForAllButTheLastDestination)
{
    TempDir dir;
    const FileEntry entry = entry_for("a/one.bin", "shared");
    const auto ok = dir / ".ovlauncher" / "tmp" / (entry.sha256 + ".ok");
    test::write(ok, "shared");
    test::write(dir / "c" / "three.bin", "old content");
    const std::filesystem::path destinations[] = {dir / "a" / "one.bin", dir / "b" / "deep" / "two.bin",
                                                  dir / "c" / "three.bin"};
    for (std::size_t n = 0; n < 3; ++n) {
        auto known = place_file(ok, destinations[n], entry, n, n == 2);
        ASSERT_TRUE(known) << known.error().detail();
        EXPECT_EQ(known->sha256, entry.sha256);
        EXPECT_EQ(known->size, 6U);
        EXPECT_EQ(known->mtime, platform::file_info(destinations[n])->mtime_ns);
        EXPECT_EQ(test::read(destinations[n]), "shared");
        EXPECT_FALSE(std::filesystem::exists(with_last_extension(ok, "copy" + std::to_string(n))));
    }
    EXPECT_FALSE(std::filesystem::exists(ok)) << "the last destination takes the ok file itself";
}

TEST(InstallFile, OtherFailuresAreIoErrors)
{
    TempDir dir;
    const FileEntry entry = entry_for("x", "new");
    test::write(dir / "src", "new");
    test::write(dir / "dest" / "inside", "a folder stands where the file goes");
    auto result = install_file(dir / "src", dir / "dest", entry, RenameRetry{1, std::chrono::milliseconds(1)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "io");
    EXPECT_FALSE(std::filesystem::exists(dir / "src"));
}

} // namespace
} // namespace orvane
