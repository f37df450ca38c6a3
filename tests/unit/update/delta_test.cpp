/*
 * Runs an update from the scan to the finished file, with a patch against the installed file where
 * one can serve and the whole object otherwise. Each case disturbs one thing, such as the served
 * patch, the index or the installed file at a chosen moment, and all must end with the same new
 * content. They differ in which requests the two mirrors saw and how many bytes were counted. The
 * order is fixed: file and cache record first, then the scan, then the index, then the download
 * that uses both. A last test applies a patch directly to a buffer that is too small.
 */
#include "update/delta.hpp"

#include "base/crypto.hpp"
#include "base/http.hpp"
#include "base/zstd_patch.hpp"
#include "platform/fs.hpp"
#include "support/file_stamp.hpp"
#include "support/fixture_server.hpp"
#include "support/host.hpp"
#include "support/temp_dir.hpp"
#include "update/download.hpp"
#include "update/scan.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <random>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::FixtureServer;
using test::TempDir;

std::shared_ptr<http::Client> client()
{
    // Built on the first call and shared by the cases; a local static is initialised once even if
    // several threads arrive together.
    static auto shared = *http::Client::create({}, {});
    return shared;
}

std::string noise(std::size_t n, unsigned seed)
{
    // The standard fixes the sequence of mt19937, so a seed gives the same bytes everywhere. Such
    // bytes hardly compress, so a small patch can only come from matches with the old file.
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) {
        c = static_cast<char>(random());
    }
    return out;
}

std::span<const std::byte> bytes_of(std::string_view text)
{
    // A view only: the text must outlive the span.
    return std::as_bytes(std::span(text.data(), text.size()));
}

std::string make_patch(std::string_view from, std::string_view to)
{
    std::string patch;
    auto made = zstd::make_patch(
        bytes_of(from), bytes_of(to), 3, UINT64_MAX, [&](std::span<const std::byte> piece) {
            patch.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return true;
        });
    // `made` may hold a value that is false, and then there is no error text to print.
    EXPECT_TRUE(made && *made) << (made ? "" : made.error());
    return patch;
}

/// A patch as the command-line tool writes it, the form other publishing tools use.
std::string cli_patch(const TempDir& dir, std::string_view from, std::string_view to)
{
    test::write(dir / "old", from);
    test::write(dir / "new", to);
    const std::string command = "zstd -q -f --patch-from=" + (dir / "old").string() + " " +
                                (dir / "new").string() + " -o " + (dir / "patch").string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    return test::read(dir / "patch");
}

/// A frame header asking for a 4 GiB window, followed by one small raw block.
std::string huge_window_frame()
{
    // The length is given because the bytes contain zeros; built from the pointer alone, the
    // string would end after the first four.
    return std::string("\x28\xb5\x2f\xfd\x00\xb0\x19\x00\x00xyz", 12);
}

// What is disturbed in a case. Values without a branch of their own in the switch below serve the
// sound patch, and their disturbance happens elsewhere in the test.
enum class Serve {
    good,
    cli,
    missing,
    wrong_bytes,
    garbage,
    huge_window,
    too_large,
    malformed_index,
    deep_index,
    changed_behind_cache,
    resume,
    // The installed file changes after the scan trusted its cached size and time, before
    // the patch path reads it: confirmed by its hash, it is not the base, so the object
    // comes whole and no patch is requested.
    base_rewritten_same_stamp,
    base_truncated_after_scan,
    base_gone_after_scan,
    // The installed file changes at the moment the patch is requested: the patch applies
    // to the copy that was confirmed, so nothing of it is read again.
    base_truncated_on_request,
    base_grown_on_request,
    base_rewritten_on_request,
    base_gone_on_request,
    // A link planted at the result's name is removed, never written through.
    ok_link
};

// A used patch was also requested, but not the other way round: `garbage` is requested and then
// given up for the object.
struct PatchCase {
    const char* name;
    Serve serve;
    bool patch_used;
    bool patch_requested;
};

/// The names in `dir` that only a patch in progress may leave: its part file, its copy
/// of the installed file and a result.
std::vector<std::string> patch_leftovers(const std::filesystem::path& dir)
{
    std::vector<std::string> found;
    std::error_code ec;
    // With the error code overload a folder that does not exist gives an empty list instead of an
    // exception.
    for (const auto& item : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = item.path().filename().string();
        if (name.ends_with(".zst.part") || name.ends_with(".ok") || name.ends_with(".base")) {
            found.push_back(name);
        }
    }
    return found;
}

class Patches : public ::testing::TestWithParam<PatchCase> {
protected:
    std::vector<std::string> mirrors() const { return {primary.url("/m"), fallback.url("/m")}; }

    FixtureServer primary;
    FixtureServer fallback;
    TempDir game;
    TempDir scratch;
};

TEST_P(Patches, FallBackToTheObjectOnAnyFailure)
{
    const PatchCase& c = GetParam();
    // 256 KiB, 1% changed in scattered places plus an insertion, so the sizes differ.
    const std::string old_data = noise(256 * 1024, 1);
    std::string new_data = old_data;
    // Touches offsets 1000, 51000 and so on up to 251000, six runs of 300 bytes. The offset is
    // also the seed, so the runs differ from each other.
    for (std::size_t at = 1000; at + 300 < new_data.size(); at += 50000) {
        new_data.replace(at, 300, noise(300, static_cast<unsigned>(at)));
    }
    // Everything after offset 100000 moves by 4096 bytes, so the patch has to find its matches at
    // shifted places. The new size is 262144 + 4096 = 266240.
    new_data.insert(100000, noise(4096, 7));
    const FileEntry entry{"data/a.pak", crypto::sha256_hex(new_data), new_data.size(),
                          std::nullopt};
    const std::string old_hash = crypto::sha256_hex(old_data);

    // The sound patch is the starting point; the switch replaces it only where a case serves
    // something else.
    std::string patch = make_patch(old_data, new_data);
    switch (c.serve) {
    case Serve::cli:
        if (!test::host_tool_available("zstd")) {
            GTEST_SKIP() << "the zstd tool is not on this system";
        }
        patch = cli_patch(scratch, old_data, new_data);
        break;
    case Serve::wrong_bytes: {
        // A sound patch of the right size that leads to other content.
        std::string other = new_data;
        // One flipped bit keeps the size and gives a patch that applies without error, so only the
        // hash of the result can expose it.
        other[5000] = static_cast<char>(other[5000] ^ 1);
        patch = make_patch(old_data, other);
        break;
    }
    case Serve::garbage:
        // As long as the real patch, so the size in the index still fits and the content alone is
        // at fault.
        patch = noise(patch.size(), 3);
        break;
    case Serve::huge_window:
        patch = huge_window_frame();
        break;
    default:
        break;
    }
    // A quarter of 266240 is 66560 bytes. The gap keeps the byte totals of the patch and the
    // object clearly apart in the checks at the end.
    ASSERT_LT(patch.size(), new_data.size() / 4);
    const std::string object_path = object_url("/m", entry);
    const std::string patch_path = patch_url("/m", old_hash, entry.sha256);
    const std::filesystem::path installed = game / "data/a.pak";
    const std::filesystem::path staging = staging_dir(game.path());
    // What the patch path left in staging when the whole object was asked for.
    std::mutex mutex;
    // Filled by the object's route and read by the test, both under the mutex. It stays empty when
    // the object is never requested.
    std::optional<std::vector<std::string>> left_at_fallback;
    // Hooked to the patch's route, so it runs when the request arrives, after the base has been
    // confirmed and copied. In other cases it does nothing.
    const auto change_installed = [&, serve = c.serve] {
        if (serve == Serve::base_truncated_on_request) {
            std::filesystem::resize_file(installed, old_data.size() / 2);
        } else if (serve == Serve::base_grown_on_request) {
            std::filesystem::resize_file(installed, old_data.size() * 2);
        } else if (serve == Serve::base_rewritten_on_request) {
            test::write(installed, noise(old_data.size(), 9));
        } else if (serve == Serve::base_gone_on_request) {
            std::filesystem::remove(installed);
        }
    };
    for (FixtureServer* server : {&primary, &fallback}) {
        // Staging is inspected at the moment of the request, because a look after the download
        // would miss leftovers that were cleared in between.
        server->set(object_path, test::Route{.body = new_data, .before = [&] {
                                                 std::lock_guard lock(mutex);
                                                 left_at_fallback = patch_leftovers(staging);
                                             }});
        // For `missing` neither mirror gets the route, so the patch is listed in the index but
        // cannot be had.
        if (c.serve != Serve::missing) {
            server->set(patch_path, test::Route{.body = patch, .before = change_installed});
        }
    }
    // Listing the patch at 266240 bytes, the size of the object, leaves nothing to gain, so it
    // must not be requested.
    const std::uint64_t listed = c.serve == Serve::too_large ? new_data.size() : patch.size();
    // The first record leads to the right target from a base that is not installed. It must be
    // passed over although its size of 1 looks like the best offer.
    std::string index_text =
        R"([{"from": ")" + std::string(64, 'e') + R"(", "to": ")" + entry.sha256 +
        R"(", "size": 1}, {"note": "unknown members are fine", "from": ")" + old_hash +
        R"(", "to": ")" + entry.sha256 + R"(", "size": )" + std::to_string(listed) + "}]";
    if (c.serve == Serve::malformed_index) {
        // `to` is a number where a hash string belongs.
        index_text = R"([{"from": ")" + old_hash + R"(", "to": 5, "size": 10}])";
    } else if (c.serve == Serve::deep_index) {
        // A sound record whose skipped member nests a million brackets deep.
        index_text.insert(index_text.find("\"note\""),
                          "\"x\": " + std::string(1'000'000, '[') + std::string(1'000'000, ']') + ", ");
    }
    // Only the primary serves the index; the 2 in the name is the number passed to
    // `fetch_delta_index` below.
    primary.serve("/m/deltas/2.json", index_text);

    // The installed file as an earlier run recorded it; the scan decides what it trusts.
    test::write(installed, old_data);
    const auto info = platform::file_info(installed);
    ASSERT_TRUE(info);
    LocalState cache;
    // Size, time and hash describe the file just written, so the scan can take the old hash from
    // the record.
    cache.files["data/a.pak"] = Known{info->size, info->mtime_ns, old_hash};
    if (c.serve == Serve::changed_behind_cache) {
        // Four bytes longer than the record says, so the cached hash no longer holds, and the
        // index has no patch from the new content.
        test::write(installed, old_data + "more");
    }
    if (c.serve == Serve::base_rewritten_same_stamp) {
        test::write(installed, noise(old_data.size(), 8));
        // With the same length and the old time put back, the file matches its record, and only
        // reading it again can reveal the change.
        test::set_mtime_ns(installed, info->mtime_ns);
    }
    const std::filesystem::path victim = scratch / "victim";
    if (c.serve == Serve::ok_link) {
        test::write(victim, "not the launcher's");
        ASSERT_TRUE(platform::create_dirs(staging));
        // The link bears the name the patched result will get. Writing through it would change
        // `victim`, whose content is checked at the end.
        if (!test::try_symlink(victim, staging / (entry.sha256 + ".ok"))) {
            GTEST_SKIP() << "this system makes no symbolic links here";
        }
    }
    if (c.serve == Serve::resume) {
        ASSERT_TRUE(platform::create_dirs(staging_dir(game.path())));
        // The part file is named after both hashes, from and to. With its first half in place, the
        // download should ask only for the rest.
        test::write(staging_dir(game.path()) / (old_hash + "-" + entry.sha256 + ".zst.part"),
                    patch.substr(0, patch.size() / 2));
    }

    ProgressState progress;
    auto scanned = scan_files({entry}, std::move(cache), game.path(), false, progress);
    ASSERT_TRUE(scanned);
    // The later checks count requests for a single file, so exactly one must be due.
    ASSERT_EQ(scanned->fetch.size(), 1U);
    // These changes have to come after the scan, which has already accepted the old hash from the
    // record.
    if (c.serve == Serve::base_truncated_after_scan) {
        std::filesystem::resize_file(installed, old_data.size() / 2);
    } else if (c.serve == Serve::base_gone_after_scan) {
        std::filesystem::remove(installed);
    }
    DownloadOptions options;
    // Short waits keep the cases with failing requests quick.
    options.stall = 500ms;
    options.retry_pause = 20ms;
    const DeltaIndex index = fetch_delta_index(*client(), primary.url("/m"), 2, options, {});
    // Both broken indexes come back empty instead of stopping the update, so the download goes on
    // with whole objects.
    EXPECT_EQ(index.empty(), c.serve == Serve::malformed_index || c.serve == Serve::deep_index);
    // The options hold only a pointer, so `index` has to live until `download_pool` returns.
    options.deltas = &index;
    ASSERT_TRUE(download_pool(game.path(), scanned->fetch, mirrors(), *client(), progress,
                              scanned->state, options));

    EXPECT_EQ(test::read(installed), new_data);
    EXPECT_EQ(patch_leftovers(staging), std::vector<std::string>{});
    {
        std::lock_guard lock(mutex);
        // Cases that never requested the object have no list and count as having left nothing.
        EXPECT_EQ(left_at_fallback.value_or(std::vector<std::string>{}),
                  std::vector<std::string>{})
            << "a failed patch leaves nothing for the object or a later run to pick up";
    }
    if (c.serve == Serve::ok_link) {
        EXPECT_EQ(test::read(victim), "not the launcher's");
    }
    // Summed over both servers, since either mirror may deliver the object.
    const std::size_t object_requests =
        primary.requests(object_path).size() + fallback.requests(object_path).size();
    const auto patch_requests = primary.requests(patch_path);
    if (c.patch_used) {
        EXPECT_EQ(object_requests, 0U) << "the object is never requested when the patch serves";
        EXPECT_EQ(progress.total_bytes.load(), patch.size());
    } else {
        EXPECT_EQ(object_requests, 1U);
        EXPECT_EQ(progress.total_bytes.load(), new_data.size())
            << "the object's bytes replace the patch's";
    }
    // Must hold after a failed patch too, so bytes already counted for it cannot remain in the
    // progress.
    EXPECT_EQ(progress.done_bytes.load(), progress.total_bytes.load());
    EXPECT_EQ(patch_requests.size(), c.patch_requested ? 1U : 0U);
    if (c.serve == Serve::resume) {
        ASSERT_EQ(patch_requests.size(), 1U);
        // The range starts at the first byte not yet on disk: for a patch of 3001 bytes the part
        // file holds 1500 and the request says `bytes=1500-`.
        EXPECT_EQ(patch_requests[0].range, "bytes=" + std::to_string(patch.size() / 2) + "-");
    }
    if (c.serve == Serve::missing) {
        EXPECT_EQ(fallback.requests(patch_path).size(), 1U) << "one attempt on each mirror";
    }
    // The state must carry the new hash, or the next scan would start from a record of the old
    // content.
    EXPECT_EQ(scanned->state.files.at("data/a.pak").sha256, entry.sha256);
}

// The two flags are `patch_used` and `patch_requested`, in that order. `false, true` is a patch
// that was asked for but did not serve, `false, false` one that was never asked for. The first
// member becomes the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Delta, Patches,
    ::testing::Values(
        PatchCase{"good", Serve::good, true, true}, PatchCase{"cli", Serve::cli, true, true},
        PatchCase{"resume", Serve::resume, true, true},
        PatchCase{"missing", Serve::missing, false, true},
        PatchCase{"wrong_bytes", Serve::wrong_bytes, false, true},
        PatchCase{"garbage", Serve::garbage, false, true},
        PatchCase{"huge_window", Serve::huge_window, false, true},
        PatchCase{"listed_larger_than_object", Serve::too_large, false, false},
        PatchCase{"malformed_index", Serve::malformed_index, false, false},
        PatchCase{"deep_index", Serve::deep_index, false, false},
        PatchCase{"changed_behind_cache", Serve::changed_behind_cache, false, false},
        PatchCase{"base_rewritten_same_stamp", Serve::base_rewritten_same_stamp, false, false},
        PatchCase{"base_truncated_after_scan", Serve::base_truncated_after_scan, false, false},
        PatchCase{"base_gone_after_scan", Serve::base_gone_after_scan, false, false},
        PatchCase{"base_truncated_on_request", Serve::base_truncated_on_request, true, true},
        PatchCase{"base_grown_on_request", Serve::base_grown_on_request, true, true},
        PatchCase{"base_rewritten_on_request", Serve::base_rewritten_on_request, true, true},
        PatchCase{"base_gone_on_request", Serve::base_gone_on_request, true, true},
        PatchCase{"ok_link", Serve::ok_link, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

/// Output beyond the entry's size is refused, not written past the file's end.
TEST(PatchApply, OutputLongerThanTheEntryIsRefused)
{
    const std::string old_data = noise(100000, 4);
    const std::string new_data = old_data + "tail";
    std::string patch;
    ASSERT_TRUE(zstd::make_patch(bytes_of(old_data), bytes_of(new_data), 3, UINT64_MAX,
                                 [&](std::span<const std::byte> piece) {
                                     patch.append(reinterpret_cast<const char*>(piece.data()),
                                                  piece.size());
                                     return true;
                                 }));
    // Room for 100000 bytes, while the patch produces 100004. The length of this buffer is the
    // only limit `apply_patch` is given.
    std::string out(old_data.size(), '\0');
    auto produced = zstd::apply_patch(bytes_of(old_data), bytes_of(patch),
                                      std::as_writable_bytes(std::span(out.data(), out.size())));
    // The four extra bytes must make the whole call fail; a result cut to fit would pass for
    // success.
    EXPECT_FALSE(produced);
}

} // namespace
} // namespace orvane
