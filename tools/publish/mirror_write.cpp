// Writing a mirror folder safely: its lock, its staging folder, and the manifest put
// in place in one flushed rename.
#include "mirror_write.hpp"

#include "deltas.hpp"
#include "platform/fs.hpp"

#include <cerrno>
#include <fmt/format.h>

namespace orvane::publish {

namespace fs = std::filesystem;

fs::path staging_dir(const fs::path& mirror_dir) { return mirror_dir / kWorkDirName / "staging"; }

Outcome<os::FileLock> lock_mirror(const fs::path& mirror_dir)
{
    const fs::path work = mirror_dir / kWorkDirName;
    const fs::path staging = staging_dir(mirror_dir);
    if (auto made = platform::create_dirs(work); !made) {
        return fail_io("create", work, made.error());
    }
    auto lock = os::FileLock::take(work / "lock");
    if (!lock) {
        if (lock.error().number == EWOULDBLOCK) {
            return fail(fmt::format("another release is being written to {}", mirror_dir.string()));
        }
        return fail_io("lock", work / "lock", lock.error());
    }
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
