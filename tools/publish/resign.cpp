#include "resign.hpp"

#include "base/utc_time.hpp"
#include "deltas.hpp"
#include "keys.hpp"
#include "layout.hpp"
#include "manifest_json.hpp"
#include "platform/fs.hpp"
#include "release.hpp"
#include "update/manifest.hpp"
#include "update/manifest_rules.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace orvane::publish {

namespace fs = std::filesystem;

std::uint64_t expiry_after(std::int64_t seconds)
{
    const std::int64_t at = utc::now() + seconds;
    return static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(kLatestExpiry)));
}

Outcome<ResignSummary> resign(const ResignOptions& options)
{
    auto key = SigningKey::load(options.key_file);
    if (!key) {
        return tl::unexpected(key.error());
    }
    const fs::path manifest_file = options.mirror_dir / kManifestName;
    auto info = platform::file_info(manifest_file);
    if (!info) {
        return platform::is_missing(info.error().number)
                   ? fail(fmt::format("{} holds no release to sign again",
                                      options.mirror_dir.string()))
                   : fail_io("read", manifest_file, info.error());
    }
    const fs::path staging = staging_dir(options.mirror_dir);
    auto lock = lock_mirror(options.mirror_dir);
    if (!lock) {
        return tl::unexpected(lock.error());
    }

    auto bytes = platform::read_file(manifest_file);
    if (!bytes) {
        return fail_io("read", manifest_file, bytes.error());
    }
    if (bytes->size() > kMaxEnvelopeSize) {
        return fail(fmt::format("{} is over 8 MiB; nothing was changed", manifest_file.string()));
    }
    auto manifest = decode_manifest(std::move(*bytes), key->public_key());
    if (!manifest) {
        return fail(fmt::format("{} does not verify with this key ({}); nothing was changed",
                                manifest_file.string(), manifest.error().detail()));
    }
    ResignSummary summary;
    summary.previous_serial = manifest->serial;
    if (manifest->serial == UINT64_MAX) {
        return fail("the published serial is the largest possible; it cannot be signed again");
    }
    manifest->serial += 1;
    manifest->expires = expiry_after(options.expires_in);
    summary.serial = manifest->serial;
    summary.expires = *manifest->expires;

    const std::string payload = manifest_json(*manifest);
    const std::string envelope = envelope_json(payload, key->sign(payload));
    if (auto decoded = decode_manifest(envelope, key->public_key()); !decoded) {
        return fail("the launcher would refuse the signed manifest: " + decoded.error().detail());
    }
    // The release before stays in the publisher's history for the patches of later ones.
    if (auto kept = keep_published(options.mirror_dir, key->public_key()); !kept) {
        return tl::unexpected(kept.error());
    }
    // Launchers ask for the patch index by serial: the same patches, under the new one,
    // before the manifest that makes them ask.
    const fs::path old_index = options.mirror_dir / delta_index_path(summary.previous_serial);
    if (auto index = platform::read_file(old_index); index) {
        const fs::path new_index = options.mirror_dir / delta_index_path(summary.serial);
        if (auto written = platform::replace_file(new_index, staging / "deltas-index.tmp", *index,
                                                  platform::Durability::flushed);
            !written) {
            return fail_io("write", new_index, written.error());
        }
    } else if (!platform::is_missing(index.error().number)) {
        return fail_io("read", old_index, index.error());
    }
    if (auto put = put_manifest(options.mirror_dir, summary.serial, envelope); !put) {
        return tl::unexpected(put.error());
    }
    return summary;
}

} // namespace orvane::publish
