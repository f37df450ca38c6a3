// Writing a mirror folder safely: its lock, its staging folder, and the manifest put
// in place in one flushed rename.
#include "mirror_write.hpp"

#include "base/utc_time.hpp"
#include "deltas.hpp"
#include "platform/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>

namespace orvane::publish {

namespace fs = std::filesystem;

fs::path staging_dir(const fs::path& mirror_dir) { return mirror_dir / kWorkDirName / "staging"; }

namespace {

/// Who holds the lock, as the holder wrote it beside the lock file. The lock file itself
/// cannot carry it: Windows keeps a locked byte unreadable to other processes, and a file
/// replaced by rename would no longer be the one locked.
fs::path holder_file(const fs::path& work) { return work / "holder"; }

/// The holder's own words, one short line, or a general description when it left none.
std::string holder_of(const fs::path& work)
{
    auto text = platform::read_file(holder_file(work));
    if (!text || text->empty()) {
        return "another orvane-publish command";
    }
    std::string line = text->substr(0, std::min<std::size_t>(text->find('\n'), 200));
    std::replace_if(
        line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
    return line;
}

} // namespace

Outcome<os::FileLock> lock_mirror(const fs::path& mirror_dir, std::string_view command)
{
    const fs::path work = mirror_dir / kWorkDirName;
    const fs::path staging = staging_dir(mirror_dir);
    if (auto made = platform::create_dirs(work); !made) {
        return fail_io("create", work, made.error());
    }
    auto lock = os::FileLock::take(work / "lock");
    if (!lock) {
        if (lock.error().number == EWOULDBLOCK) {
            return fail(fmt::format(
                "{} is in use by {}: release, resign, push and prune work on a mirror folder "
                "one at a time. Nothing was changed; run this again once it has finished",
                mirror_dir.string(), holder_of(work)));
        }
        return fail_io("lock", work / "lock", lock.error());
    }
    // Named for whoever finds the folder in use. A failure to say so costs only that.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    (void)platform::replace_file(holder_file(work), work / "holder.tmp",
                                 fmt::format("{} (process {}, since {})\n", command,
                                             os::process_id(), utc::format(now.count())),
                                 platform::Durability::buffered);
    (void)platform::remove_tree(staging);
    if (auto made = platform::create_dirs(staging); !made) {
        return fail_io("create", staging, made.error());
    }
    return std::move(*lock);
}

Outcome<void> put_manifest(const fs::path& mirror_dir, std::uint64_t serial,
                           std::string_view envelope, std::string_view name)
{
    if (name == kManifestName) {
        if (auto kept = keep_manifest(mirror_dir, serial, envelope); !kept) {
            return tl::unexpected(kept.error());
        }
    }
    const fs::path manifest_file = mirror_dir / name;
    if (auto replaced = platform::replace_file(manifest_file,
                                               staging_dir(mirror_dir) / fmt::format("{}.tmp", name),
                                               envelope, platform::Durability::flushed);
        !replaced) {
        return fail_io("write", manifest_file, replaced.error());
    }
    (void)platform::remove_tree(staging_dir(mirror_dir));
    return {};
}

} // namespace orvane::publish
