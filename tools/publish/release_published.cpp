// The releases a mirror folder publishes now, read back and verified with the
// publisher's key.
#include "release_published.hpp"

#include "layout.hpp"
#include "platform/fs.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace orvane::publish {

namespace fs = std::filesystem;

// A missing file is a success with nothing in it, the normal state before a mirror's first
// release. Every other case that does not end in a verified manifest is a failure, so a caller
// cannot mistake an unreadable release for an absent one.
Outcome<std::optional<Previous>> read_previous(const fs::path& manifest_file, const SigningKey& key)
{
    auto info = platform::file_info(manifest_file);
    if (!info) {
        if (platform::is_missing(info.error().number)) {
            return std::optional<Previous>();
        }
        return fail_io("read", manifest_file, info.error());
    }
    std::string detail = "the manifest signature is not valid";
    // The size is checked first, so an oversized file is refused without being read into memory.
    if (info->regular && info->size <= kMaxEnvelopeSize) {
        auto bytes = platform::read_file(manifest_file);
        if (!bytes) {
            return fail_io("read", manifest_file, bytes.error());
        }
        auto manifest = decode_manifest(*bytes, key.public_key());
        if (manifest) {
            Previous previous;
            previous.serial = manifest->serial;
            for (const FileEntry& entry : manifest->files) {
                previous.paths.push_back(entry.path);
                if (entry.gz) {
                    // Files with equal contents share a hash, and emplace() keeps the length
                    // recorded first. An entry without gz adds nothing here.
                    previous.gz.emplace(entry.sha256, *entry.gz);
                }
            }
            if (manifest->launcher && manifest->launcher->gz) {
                previous.gz.emplace(manifest->launcher->sha256, *manifest->launcher->gz);
            }
            // Moved last, because everything above still reads from the manifest.
            previous.manifest = std::move(*manifest);
            return std::optional<Previous>(std::move(previous));
        }
        detail = manifest.error().detail();
    } else {
        detail = "it is over 8 MiB or not a file";
    }
    // Without a verified serial there is no safe next one, and a manifest signed with
    // another key means this is probably the wrong key or the wrong mirror.
    return fail(fmt::format("{} does not verify with this key ({}); nothing was changed. "
                            "If it is really to be replaced, move it away first.",
                            manifest_file.string(), detail));
}

// Serial, expiry and compressed lengths play no part, so a release signed again still counts as
// the same. Files are compared position by position, which makes order matter: the same entries in
// another order count as different. Two absent launchers are equal; one present and one absent are
// not.
bool same_release(const Manifest& a, const Manifest& b)
{
    const auto same_files = [](const FileEntry& x, const FileEntry& y) {
        return x.path == y.path && x.sha256 == y.sha256 && x.size == y.size;
    };
    const auto same_launcher = [](const std::optional<LauncherInfo>& x,
                                  const std::optional<LauncherInfo>& y) {
        return x.has_value() == y.has_value() &&
               (!x || (x->version == y->version && x->sha256 == y->sha256));
    };
    return a.game_exe == b.game_exe && a.client.version == b.client.version &&
           a.client.build == b.client.build && same_launcher(a.launcher, b.launcher) &&
           std::equal(a.files.begin(), a.files.end(), b.files.begin(), b.files.end(), same_files);
}

} // namespace orvane::publish
