/*
 * Reissues a mirror's current manifest under the next serial with a new expiry, leaving its file
 * entries as they are. The manifest is read under the mirror lock, verified with the publisher's
 * key, changed in memory and signed, and the signed result is decoded again as a check. Only then
 * are published files written, in a fixed order: first a next release that the new serial has
 * reached, then the publisher's history, then the patch index, and last the current manifest. A
 * step that fails ends the run with its error, so the current manifest is replaced only after the
 * steps before it have succeeded.
 */
#include "resign.hpp"

#include "base/utc_time.hpp"
#include "deltas.hpp"
#include "keys.hpp"
#include "layout.hpp"
#include "manifest_json.hpp"
#include "mirror_write.hpp"
#include "platform/fs.hpp"
#include "update/manifest.hpp"
#include "update/manifest_rules.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace orvane::publish {

namespace fs = std::filesystem;

std::uint64_t expiry_after(std::int64_t seconds)
{
    const std::int64_t at = utc::now() + seconds;
    // Clamped while still signed, because the cast would turn a negative time into a huge one.
    // Anything before 1970 gives 0 and anything past kLatestExpiry gives kLatestExpiry.
    return static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(at, 0, static_cast<std::int64_t>(kLatestExpiry)));
}

namespace {

/// Offers the patch index of release `from` under the serial `to` as well.
Outcome<void> copy_index(const fs::path& mirror_dir, std::uint64_t from, std::uint64_t to)
{
    const fs::path old_index = mirror_dir / delta_index_path(from);
    auto index = platform::read_file(old_index);
    if (!index) {
        // A release without patches may have no index, so a missing one is a success with nothing
        // copied. Other read errors stop the caller before it publishes the new serial.
        return platform::is_missing(index.error().number) ? Outcome<void>{}
                                                          : fail_io("read", old_index, index.error());
    }
    const fs::path new_index = mirror_dir / delta_index_path(to);
    if (auto made = platform::create_dirs(staging_dir(mirror_dir)); !made) {
        return fail_io("create", staging_dir(mirror_dir), made.error());
    }
    if (auto written = platform::replace_file(new_index, staging_dir(mirror_dir) / "deltas-index.tmp",
                                              *index, platform::Durability::flushed);
        !written) {
        return fail_io("write", new_index, written.error());
    }
    return {};
}

/// The envelope of `manifest` signed with `key`, checked with the launcher's decoder.
Outcome<std::string> signed_envelope(const Manifest& manifest, const SigningKey& key)
{
    const std::string payload = manifest_json(manifest);
    // The same string is signed and enclosed, so the signature covers exactly the payload that
    // goes into the envelope.
    std::string envelope = envelope_json(payload, key.sign(payload));
    if (auto decoded = decode_manifest(envelope, key.public_key()); !decoded) {
        return fail("the launcher would refuse the signed manifest: " + decoded.error().detail());
    }
    return envelope;
}

} // namespace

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
    // The lock is taken before the manifest is read, so that another run that takes it cannot
    // publish between this read and the writes that build on it.
    auto lock = lock_mirror(options.mirror_dir, "resign");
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
    // Adding one to the largest value would wrap to 0, below the serial already published.
    if (manifest->serial == UINT64_MAX) {
        return fail("the published serial is the largest possible; it cannot be signed again");
    }
    manifest->serial += 1;
    manifest->expires = expiry_after(options.expires_in);
    summary.serial = manifest->serial;
    summary.expires = *manifest->expires;
    // Signed before anything published is touched, so a manifest the decoder refuses leaves the
    // mirror's releases as they were.
    auto envelope = signed_envelope(*manifest, *key);
    if (!envelope) {
        return tl::unexpected(envelope.error());
    }

    // The announced next release must stay above the current one, or launchers drop
    // what they fetched ahead; it is signed again, and put in place, first.
    const fs::path next_file = options.mirror_dir / kNextManifestName;
    if (auto next_bytes = platform::read_file(next_file)) {
        auto next = decode_manifest(std::move(*next_bytes), key->public_key());
        if (!next) {
            return fail(fmt::format("{} does not verify with this key ({}); nothing was changed",
                                    next_file.string(), next.error().detail()));
        }
        // With the current release going from 7 to 8, a next release at 8 is moved to 9, while one
        // at 9 or above is left untouched, its signature and expiry included.
        if (next->serial <= summary.serial) {
            if (summary.serial == UINT64_MAX) {
                return fail("no serial is left above the current one for the next release");
            }
            const std::uint64_t old_serial = next->serial;
            next->serial = summary.serial + 1;
            // An expiry is renewed but not introduced: a next release without one stays without
            // one.
            if (next->expires) {
                next->expires = manifest->expires;
            }
            auto next_envelope = signed_envelope(*next, *key);
            if (!next_envelope) {
                return tl::unexpected(next_envelope.error());
            }
            if (auto copied = copy_index(options.mirror_dir, old_serial, next->serial); !copied) {
                return tl::unexpected(copied.error());
            }
            if (auto put = put_manifest(options.mirror_dir, next->serial, *next_envelope,
                                        kNextManifestName);
                !put) {
                return tl::unexpected(put.error());
            }
            summary.next_serial = next->serial;
        }
    } else if (!platform::is_missing(next_bytes.error().number)) {
        return fail_io("read", next_file, next_bytes.error());
    }
    // The release before stays in the publisher's history for the patches of later ones.
    if (auto kept = keep_published(options.mirror_dir, key->public_key()); !kept) {
        return tl::unexpected(kept.error());
    }
    // Launchers ask for the patch index by serial: the same patches, under the new one,
    // before the manifest that makes them ask.
    if (auto copied = copy_index(options.mirror_dir, summary.previous_serial, summary.serial);
        !copied) {
        return tl::unexpected(copied.error());
    }
    // The last write: a failure in an earlier step leaves the current manifest.json as it was,
    // even if the next release has already moved up.
    if (auto put = put_manifest(options.mirror_dir, summary.serial, *envelope); !put) {
        return tl::unexpected(put.error());
    }
    return summary;
}

} // namespace orvane::publish
