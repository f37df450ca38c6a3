// The release algorithm: a game folder becomes objects in the mirror's store and a
// signed manifest that names them, put in place last.
#include "release.hpp"

#include "keys.hpp"
#include "layout.hpp"
#include "manifest_json.hpp"
#include "mirror_write.hpp"
#include "os.hpp"
#include "parallel.hpp"
#include "platform/fs.hpp"
#include "progress.hpp"
#include "release_input.hpp"
#include "release_published.hpp"
#include "resign.hpp"
#include "update/manifest.hpp"
#include "update/manifest_rules.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <unordered_map>

namespace orvane::publish {
namespace {

/// One distinct object of the release and where its content comes from.
struct Planned {
    SourceObject object;
    std::optional<std::uint64_t> gz;
    bool is_new = false;
};

/// One release in the making: each step reads what the steps before it found and
/// leaves what the ones after it need.
class Release {
public:
    explicit Release(const ReleaseOptions& options)
        : m_options(options), m_staging(staging_dir(options.mirror_dir)),
          m_store(options.mirror_dir, m_staging)
    {
    }

    Outcome<void> load_key();
    Outcome<void> check_folders();
    Outcome<void> check_files();
    Outcome<void> lock_and_read_mirror();
    Outcome<void> warn_kind_changes();
    Outcome<void> choose_serial();
    Outcome<void> hash_files();
    Outcome<void> plan_objects();
    Outcome<void> check_store();
    Outcome<void> write_objects();
    Outcome<void> make_manifest();
    Outcome<void> sign();
    Outcome<void> make_patches();
    Outcome<void> put_in_place();
    [[nodiscard]] ReleaseSummary summary();

private:
    /// The game's own files; the launcher build, when there is one, follows them.
    [[nodiscard]] std::size_t file_count() const
    {
        return m_sources.size() - (m_options.launcher_file ? 1 : 0);
    }
    [[nodiscard]] fs::path next_file() const { return m_options.mirror_dir / kNextManifestName; }

    const ReleaseOptions& m_options;
    const fs::path m_staging;
    const ObjectStore m_store;
    std::optional<SigningKey> m_key;
    std::optional<std::uint64_t> m_launcher_size;
    Walk m_walk;
    std::optional<os::FileLock> m_lock;
    /// What the mirror publishes now: the current release and the announced next one.
    std::optional<Previous> m_previous;
    std::optional<Previous> m_pending;
    std::uint64_t m_published = 0;
    std::uint64_t m_serial = 0;
    /// The files and the launcher build, and the SHA-256 and length of each.
    std::vector<WalkedFile> m_sources;
    std::vector<std::pair<std::string, std::uint64_t>> m_hashed;
    /// One object per distinct content, and the object of each source.
    std::vector<Planned> m_plan;
    std::vector<std::size_t> m_object_of;
    std::vector<std::string> m_repaired;
    std::vector<std::size_t> m_to_write;
    Manifest m_manifest;
    std::string m_envelope;
    DeltaSummary m_deltas;
    std::optional<std::uint64_t> m_replaced_next;
};

Outcome<void> Release::load_key()
{
    auto key = SigningKey::load(m_options.key_file);
    if (!key) {
        return tl::unexpected(key.error());
    }
    m_key.emplace(std::move(*key));
    return {};
}

/// The game folder, where the mirror folder is, and the launcher build.
Outcome<void> Release::check_folders()
{
    const ReleaseOptions& options = m_options;
    if (auto info = platform::file_info(options.game_dir); !info || !info->directory) {
        return info ? fail(options.game_dir.string() + " is not a folder")
                    : fail_io("read", options.game_dir, info.error());
    }
    if (is_inside(options.mirror_dir, options.game_dir)) {
        return fail(fmt::format(
            "the mirror folder {} is inside the game folder {}; it would publish itself",
            options.mirror_dir.string(), options.game_dir.string()));
    }
    if (options.launcher_file) {
        auto info = platform::file_info(*options.launcher_file);
        if (!info) {
            return fail_io("read", *options.launcher_file, info.error());
        }
        if (!info->regular) {
            return fail(options.launcher_file->string() + " is not a file");
        }
        m_launcher_size = info->size;
        if (parse_version(options.launcher_version) == Version{}) {
            fmt::print(stderr,
                       "orvane-publish: warning: the launcher reads the version '{}' as 0.0.0 "
                       "and will never update itself to this build\n",
                       options.launcher_version);
        }
    }
    return {};
}

/// Refuses what the launcher would refuse before touching the mirror at all.
Outcome<void> Release::check_files()
{
    m_walk = walk_game_dir(m_options.game_dir);
    if (auto problems = release_problems(m_walk, m_options, m_launcher_size); !problems.empty()) {
        return fail(problem_list("the launcher would refuse this release:", problems));
    }
    return {};
}

/// Takes the mirror's lock and reads what it publishes now, verified with this key.
Outcome<void> Release::lock_and_read_mirror()
{
    auto lock = lock_mirror(m_options.mirror_dir, m_options.next ? "release --next" : "release");
    if (!lock) {
        return tl::unexpected(lock.error());
    }
    m_lock.emplace(std::move(*lock));
    auto previous = read_previous(m_options.mirror_dir / kManifestName, *m_key);
    if (!previous) {
        return tl::unexpected(previous.error());
    }
    m_previous = std::move(*previous);
    auto pending = read_previous(next_file(), *m_key);
    if (!pending) {
        return tl::unexpected(pending.error());
    }
    m_pending = std::move(*pending);
    return {};
}

/// Paths that turn from a file into a folder, or back, since the published release.
Outcome<void> Release::warn_kind_changes()
{
    if (!m_previous) {
        return {};
    }
    std::vector<std::string> paths;
    paths.reserve(m_walk.files.size());
    for (const WalkedFile& file : m_walk.files) {
        paths.push_back(file.path);
    }
    const auto changes = kind_changes(m_previous->paths, paths);
    for (const std::string& change : changes) {
        fmt::print(stderr, "orvane-publish: warning: {}\n", change);
    }
    if (!changes.empty()) {
        fmt::print(
            stderr,
            "orvane-publish: launchers make room for such a path only where they installed "
            "everything in its way themselves; anything else there stops their update with "
            "an error naming it\n");
    }
    return {};
}

Outcome<void> Release::choose_serial()
{
    const ReleaseOptions& options = m_options;
    // A next release follows the current one and any next one it replaces.
    m_published = m_previous ? m_previous->serial : 0;
    const std::uint64_t floor =
        options.next && m_pending ? std::max(m_published, m_pending->serial) : m_published;
    if (options.serial && m_previous && *options.serial <= m_published) {
        return fail(fmt::format("serial {} is not above the published serial {}",
                                *options.serial, m_published));
    }
    if (!options.serial && floor == UINT64_MAX) {
        return fail("the published serial is the largest possible; no release can follow it");
    }
    m_serial = options.serial ? *options.serial : floor + 1;
    return {};
}

/// Hashes every file (and the launcher build) on all processors.
Outcome<void> Release::hash_files()
{
    m_sources = std::move(m_walk.files);
    if (m_options.launcher_file) {
        m_sources.push_back({"", *m_options.launcher_file, *m_launcher_size});
    }
    m_hashed.resize(m_sources.size());
    std::vector<std::string> failures;
    std::mutex failures_lock;
    {
        PhaseCounters counters;
        std::uint64_t total = 0;
        for (const WalkedFile& file : m_sources) {
            total += file.size;
        }
        ProgressBar bar("hashing", "files", m_sources.size(), total, counters);
        parallel_for(m_sources.size(), worker_count(), [&](std::size_t i) {
            auto result = hash_and_size(m_sources[i].location, counters.done_bytes);
            if (result) {
                m_hashed[i] = std::move(*result);
            } else {
                const std::lock_guard guard(failures_lock);
                failures.push_back(describe("read", m_sources[i].location, result.error()));
            }
            ++counters.done_items;
        });
    }
    if (!failures.empty()) {
        std::sort(failures.begin(), failures.end());
        return fail(problem_list("some files could not be read:", failures));
    }
    return {};
}

/// One object per distinct content, whichever files share it.
Outcome<void> Release::plan_objects()
{
    std::unordered_map<std::string, std::size_t> by_hash;
    m_object_of.resize(m_sources.size());
    for (std::size_t i = 0; i < m_sources.size(); ++i) {
        auto [it, inserted] = by_hash.emplace(m_hashed[i].first, m_plan.size());
        if (inserted) {
            m_plan.push_back(
                {SourceObject{m_hashed[i].first, m_hashed[i].second, m_sources[i].location},
                 std::nullopt, false});
        }
        m_object_of[i] = it->second;
    }
    return {};
}

/// Objects already in the store are read back and checked, unless the publisher
/// trusts their lengths: a damaged one would otherwise be published again and fail
/// on every player's machine.
Outcome<void> Release::check_store()
{
    const ReleaseOptions& options = m_options;
    std::mutex repaired_lock;
    {
        PhaseCounters counters;
        std::uint64_t total = 0;
        for (const Planned& planned : m_plan) {
            total += planned.object.size;
        }
        ProgressBar bar("checking store", "objects", m_plan.size(),
                        options.trust_existing ? 0 : total, counters);
        parallel_for(m_plan.size(), worker_count(), [&](std::size_t i) {
            std::optional<std::uint64_t> known;
            if (m_previous) {
                if (auto it = m_previous->gz.find(m_plan[i].object.sha256);
                    it != m_previous->gz.end()) {
                    known = it->second;
                }
            }
            auto found =
                m_store.existing(m_plan[i].object, options.gzip, known, options.trust_existing);
            // The bar counts content bytes, whatever an object takes on the disk.
            if (!options.trust_existing) {
                counters.done_bytes += m_plan[i].object.size;
            }
            if (found.usable) {
                m_plan[i].gz = *found.usable;
            } else {
                m_plan[i].is_new = true;
            }
            if (found.damaged) {
                const std::lock_guard guard(repaired_lock);
                m_repaired.push_back(*found.damaged);
            }
            ++counters.done_items;
        });
    }
    std::sort(m_repaired.begin(), m_repaired.end());
    return {};
}

/// Writes the objects the store lacks, then flushes them all to the device.
Outcome<void> Release::write_objects()
{
    std::uint64_t to_write_bytes = 0;
    for (std::size_t i = 0; i < m_plan.size(); ++i) {
        if (m_plan[i].is_new) {
            m_to_write.push_back(i);
            to_write_bytes += m_plan[i].object.size;
        }
    }
    std::vector<std::string> failures;
    std::mutex failures_lock;
    {
        PhaseCounters counters;
        ProgressBar bar("writing objects", "objects", m_to_write.size(), to_write_bytes, counters);
        parallel_for(m_to_write.size(), worker_count(), [&](std::size_t k) {
            Planned& planned = m_plan[m_to_write[k]];
            auto written = m_store.write(planned.object, m_options.gzip, counters.done_bytes);
            if (written) {
                planned.gz = *written;
            } else {
                const std::lock_guard guard(failures_lock);
                failures.push_back(written.error().message);
            }
            ++counters.done_items;
        });
    }
    if (!failures.empty()) {
        std::sort(failures.begin(), failures.end());
        return fail(problem_list(
            "some objects could not be written (manifest.json was not changed):", failures));
    }
    // Every object must be on the device before a manifest that names them can be.
    if (auto synced = os::sync_file_system(m_options.mirror_dir); !synced) {
        return fail_io("flush", m_options.mirror_dir, synced.error());
    }
    return {};
}

/// The manifest of the release, checked by the launcher's own validation.
Outcome<void> Release::make_manifest()
{
    const ReleaseOptions& options = m_options;
    Manifest& manifest = m_manifest;
    manifest.schema = 2;
    manifest.serial = m_serial;
    manifest.client = ClientInfo{options.client_version, options.build};
    const std::string exe_lower = ascii_lower(options.game_exe);
    manifest.files.reserve(file_count());
    for (std::size_t i = 0; i < file_count(); ++i) {
        const Planned& planned = m_plan[m_object_of[i]];
        manifest.files.push_back(
            FileEntry{m_sources[i].path, planned.object.sha256, planned.object.size, planned.gz});
        // The listed spelling, so the launcher finds the file on a case-sensitive disk too.
        if (ascii_lower(m_sources[i].path) == exe_lower) {
            manifest.game_exe = m_sources[i].path;
        }
    }
    if (options.expires_in) {
        manifest.expires = expiry_after(*options.expires_in);
    }
    if (options.launcher_file) {
        const Planned& planned = m_plan[m_object_of.back()];
        manifest.launcher = LauncherInfo{options.launcher_version, planned.object.sha256,
                                         planned.object.size, planned.gz};
    }
    manifest.available_at = options.available_at;
    // The announced next release, made current: players who fetched it ahead find the
    // serial they fetched it for.
    if (!options.next && !options.serial && m_pending && m_pending->serial > m_published &&
        same_release(manifest, m_pending->manifest)) {
        m_serial = m_pending->serial;
        manifest.serial = m_serial;
    }
    if (manifest.game_exe != options.game_exe) {
        fmt::print(
            stderr,
            "orvane-publish: warning: --game-exe {} differs in letter case from the file {}; "
            "the manifest names {}\n",
            shown(options.game_exe), shown(manifest.game_exe), shown(manifest.game_exe));
    }
    if (auto message = validate_manifest(manifest)) {
        return fail("the launcher would refuse the manifest: " + *message);
    }
    return {};
}

/// Signs the manifest, within the size the launcher downloads.
Outcome<void> Release::sign()
{
    const std::string payload = manifest_json(m_manifest);
    m_envelope = envelope_json(payload, m_key->sign(payload));
    if (m_envelope.size() > kMaxEnvelopeSize) {
        return fail(fmt::format(
            "manifest.json would be {} bytes for {} files; the launcher downloads at most {}",
            m_envelope.size(), m_manifest.files.size(), kMaxEnvelopeSize));
    }
    // The last word goes to the launcher's own decoder, exactly as a player's will run it.
    if (auto decoded = decode_manifest(m_envelope, m_key->public_key()); !decoded) {
        return fail("the launcher would refuse the signed manifest: " + decoded.error().detail());
    }
    return {};
}

/// Patches and their index go before the manifest that makes players ask for them.
Outcome<void> Release::make_patches()
{
    if (auto kept = keep_published(m_options.mirror_dir, m_key->public_key()); !kept) {
        return tl::unexpected(kept.error());
    }
    std::unordered_map<std::string, fs::path> locations;
    for (std::size_t i = 0; i < file_count(); ++i) {
        locations.emplace(m_sources[i].path, m_sources[i].location);
    }
    auto deltas = make_deltas(m_options.mirror_dir, m_staging, m_manifest, locations,
                              m_key->public_key(), m_options.deltas);
    if (!deltas) {
        return tl::unexpected(deltas.error());
    }
    m_deltas = *deltas;
    return {};
}

/// The signed manifest replaces the published one; a next release it makes current is
/// no longer announced.
Outcome<void> Release::put_in_place()
{
    if (auto put = put_manifest(m_options.mirror_dir, m_serial, m_envelope,
                                m_options.next ? kNextManifestName : kManifestName);
        !put) {
        return tl::unexpected(put.error());
    }
    // Only now that manifest.json names a release at or above it does the announcement go.
    if (!m_options.next && m_pending && m_pending->serial <= m_serial) {
        if (auto removed = platform::remove_file(next_file()); !removed) {
            return fail_io("remove", next_file(), removed.error());
        }
        m_replaced_next = m_pending->serial;
    }
    return {};
}

ReleaseSummary Release::summary()
{
    ReleaseSummary result;
    result.replaced_next = m_replaced_next;
    result.serial = m_serial;
    result.repaired = std::move(m_repaired);
    result.public_key = m_key->public_hex();
    result.files = m_manifest.files.size();
    result.objects = m_plan.size();
    result.new_objects = m_to_write.size();
    result.manifest_bytes = m_envelope.size();
    result.deltas = m_deltas;
    result.expires = m_manifest.expires;
    result.next = m_options.next;
    result.available_at = m_manifest.available_at;
    for (const Planned& planned : m_plan) {
        result.bytes += planned.object.size;
        result.stored_bytes += planned.gz ? *planned.gz : planned.object.size;
    }
    return result;
}

} // namespace

Outcome<ReleaseSummary> release(const ReleaseOptions& options)
{
    Release run(options);
    return run_steps(run, {&Release::load_key,
                           &Release::check_folders,
                           &Release::check_files,
                           &Release::lock_and_read_mirror,
                           &Release::warn_kind_changes,
                           &Release::choose_serial,
                           &Release::hash_files,
                           &Release::plan_objects,
                           &Release::check_store,
                           &Release::write_objects,
                           &Release::make_manifest,
                           &Release::sign,
                           &Release::make_patches,
                           &Release::put_in_place});
}

} // namespace orvane::publish
