#include "release.hpp"

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "keys.hpp"
#include "layout.hpp"
#include "manifest_json.hpp"
#include "resign.hpp"
#include "os.hpp"
#include "parallel.hpp"
#include "platform/fs.hpp"
#include "progress.hpp"
#include "update/manifest.hpp"
#include "update/manifest_rules.hpp"
#include "windows_names.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace orvane::publish {
namespace {

/// The folder the launcher keeps inside the game folder; never part of a release.
constexpr std::string_view kLauncherFolder = ".ovlauncher";
constexpr std::size_t kReadBlock = 1 << 20;
/// Problems beyond this many are counted, not listed: a full disk fails every object.
constexpr std::size_t kMaxListedFailures = 20;

struct WalkedFile {
    std::string path; // manifest path
    fs::path location;
    std::uint64_t size = 0;
};

struct Walk {
    std::vector<WalkedFile> files;
    std::vector<std::string> problems;
};

/// Every regular file below `root`, with manifest paths built from the names exactly as
/// the file system gives them. Symbolic links are not followed: the launcher installs
/// plain files, and a link could pull in anything on the publisher's machine.
Walk walk_game_dir(const fs::path& root)
{
    Walk walk;
    std::vector<std::pair<fs::path, std::string>> pending{{root, ""}};
    while (!pending.empty()) {
        auto [folder, prefix] = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            const std::string name = platform::utf8_of(entry.path().filename());
            const std::string path = prefix.empty() ? name : prefix + "/" + name;
            if (prefix.empty() && name == kLauncherFolder) {
                continue;
            }
            std::error_code status_ec;
            const fs::file_status status = entry.symlink_status(status_ec);
            if (status_ec) {
                walk.problems.push_back(fmt::format("{}: {}", path, status_ec.message()));
            } else if (fs::is_directory(status)) {
                pending.emplace_back(entry.path(), path);
            } else if (fs::is_regular_file(status)) {
                std::error_code size_ec;
                const std::uint64_t size = entry.file_size(size_ec);
                if (size_ec) {
                    walk.problems.push_back(fmt::format("{}: {}", path, size_ec.message()));
                } else {
                    walk.files.push_back({path, entry.path(), size});
                }
            } else if (fs::is_symlink(status)) {
                walk.problems.push_back(
                    path + ": a symbolic link; the launcher installs only regular files");
            } else {
                walk.problems.push_back(path + ": not a regular file");
            }
        }
        if (ec) {
            walk.problems.push_back(fmt::format("{}: cannot read the folder: {}",
                                                prefix.empty() ? "." : prefix, ec.message()));
        }
    }
    std::sort(walk.files.begin(), walk.files.end(),
              [](const WalkedFile& a, const WalkedFile& b) { return a.path < b.path; });
    std::sort(walk.problems.begin(), walk.problems.end());
    return walk;
}

/// A name as it can be shown on a terminal: control characters, and every non-ASCII
/// byte of a name that is not UTF-8, as \xNN.
std::string shown(std::string_view name)
{
    std::string quoted;
    json::append_string(quoted, name);
    const bool utf8 = json::read<std::string>(quoted).has_value();
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || (!utf8 && c >= 0x80)) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += ch;
        }
    }
    return out;
}

/// Why the launcher's path rule refuses `path`, in words. Whether it refuses is decided
/// by the rule itself; this only names the part that trips it.
std::string path_reason(std::string_view path)
{
    if (path.size() > kMaxManifestPath) {
        return fmt::format("longer than {} bytes ({})", kMaxManifestPath, path.size());
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (!is_safe_manifest_path(segment)) {
            if (segment.empty()) {
                return "an empty name";
            }
            if (segment.front() == '.') {
                return fmt::format("'{}' starts with a dot", segment);
            }
            if (segment.back() == '.' || segment.back() == ' ') {
                return fmt::format("'{}' ends with a dot or a space", segment);
            }
            for (const char c : segment) {
                if (static_cast<unsigned char>(c) < 0x20) {
                    return fmt::format("'{}' holds a control character", shown(segment));
                }
                if (std::string_view("<>:\"\\|?*").find(c) != std::string_view::npos) {
                    return fmt::format("'{}' holds '{}', which Windows does not allow in names",
                                       segment, c);
                }
            }
            if (is_short_name(segment)) {
                return fmt::format("'{}' has the shape of an 8.3 short name, which on Windows can "
                                   "name another file",
                                   shown(segment));
            }
            return fmt::format("'{}' is a reserved device name on Windows", shown(segment));
        }
        if (slash == std::string_view::npos) {
            return "refused by the launcher's path rule";
        }
        start = slash + 1;
    }
}

/// What the launcher would say about one file of this path and size, checked by the
/// launcher's own validation on a one-entry manifest.
std::optional<std::string> entry_problem(const std::string& path, std::uint64_t size)
{
    // Names come from the file system as bytes; the launcher's JSON reader takes UTF-8
    // only, so let that reader decide.
    std::string quoted;
    json::append_string(quoted, path);
    if (!json::read<std::string>(quoted)) {
        return "the name is not valid UTF-8";
    }
    Manifest probe;
    probe.schema = 2;
    probe.game_exe = path;
    probe.files.push_back(FileEntry{path, std::string(64, '0'), size, std::nullopt});
    auto message = validate_manifest(probe);
    if (!message) {
        return std::nullopt;
    }
    if (message->starts_with("unsafe path")) {
        return path_reason(path);
    }
    if (message->starts_with("bad entry")) {
        return fmt::format("{} bytes; the launcher takes files of at most 4294967296 bytes", size);
    }
    return *message;
}

std::vector<std::string> release_problems(const Walk& walk, const ReleaseOptions& options,
                                          std::optional<std::uint64_t> launcher_size)
{
    std::vector<std::string> problems = walk.problems;
    std::unordered_set<std::string> seen;
    std::vector<std::string> paths;
    paths.reserve(walk.files.size());
    for (const WalkedFile& file : walk.files) {
        if (auto problem = entry_problem(file.path, file.size)) {
            problems.push_back(shown(file.path) + ": " + *problem);
        }
        seen.insert(ascii_lower(file.path));
        paths.push_back(file.path);
    }
    for (std::string& collision : windows_collisions(paths)) {
        problems.push_back(shown(collision));
    }
    if (walk.files.empty()) {
        problems.push_back(fmt::format("{} holds no files", options.game_dir.string()));
    } else if (walk.files.size() > kMaxManifestFiles) {
        problems.push_back(
            fmt::format("{} files; the launcher takes at most {}", walk.files.size(), kMaxManifestFiles));
    }
    if (!seen.contains(ascii_lower(options.game_exe))) {
        problems.push_back(
            fmt::format("--game-exe {} is not one of the files", shown(options.game_exe)));
    }
    if (launcher_size && *launcher_size > 4294967296ULL) {
        problems.push_back(
            fmt::format("--launcher {}: {} bytes; the launcher takes at most 4294967296",
                        options.launcher_file->string(), *launcher_size));
    }
    return problems;
}

std::string problem_list(std::string_view heading, const std::vector<std::string>& problems)
{
    std::string out(heading);
    for (std::size_t i = 0; i < problems.size(); ++i) {
        if (i == kMaxListedFailures && problems.size() > kMaxListedFailures + 1) {
            out += fmt::format("\n  … and {} more", problems.size() - i);
            break;
        }
        out += "\n  " + problems[i];
    }
    return out;
}

/// SHA-256 and length of a file, counted from the same read.
SysResult<std::pair<std::string, std::uint64_t>>
hash_and_size(const fs::path& path, std::atomic<std::uint64_t>& read_bytes)
{
    auto file = platform::File::open(path, platform::File::Mode::read);
    if (!file) {
        return tl::unexpected(file.error());
    }
    const std::unique_ptr<std::byte[]> buffer(new std::byte[kReadBlock]);
    crypto::Sha256 sha;
    std::uint64_t size = 0;
    for (;;) {
        auto n = file->read(std::span<std::byte>(buffer.get(), kReadBlock));
        if (!n) {
            return tl::unexpected(n.error());
        }
        if (*n == 0) {
            break;
        }
        size += *n;
        read_bytes += *n;
        sha.update(buffer.get(), *n);
    }
    return std::pair(sha.finish_hex(), size);
}

bool is_inside(const fs::path& inner, const fs::path& outer)
{
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(inner, ec);
    const fs::path b = fs::weakly_canonical(outer, ec);
    auto ia = a.begin();
    for (auto ib = b.begin(); ib != b.end(); ++ib, ++ia) {
        if (ib->empty()) {
            continue;
        }
        if (ia == a.end() || *ia != *ib) {
            return false;
        }
    }
    return true;
}

struct Previous {
    std::uint64_t serial = 0;
    /// Compressed lengths the previous release recorded, by hash.
    std::unordered_map<std::string, std::uint64_t> gz;
    /// The previous release's file paths.
    std::vector<std::string> paths;
    Manifest manifest;
};

/// The release the mirror holds now, verified with the publisher's own key.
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
                    previous.gz.emplace(entry.sha256, *entry.gz);
                }
            }
            if (manifest->launcher && manifest->launcher->gz) {
                previous.gz.emplace(manifest->launcher->sha256, *manifest->launcher->gz);
            }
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

/// Whether two releases install the same thing: the same files with the same contents,
/// the same game executable, version and launcher build.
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

/// The lower-cased folders that hold `paths`.
std::unordered_set<std::string> folders_of(const std::vector<std::string>& paths)
{
    std::unordered_set<std::string> folders;
    for (const std::string& path : paths) {
        const std::string lower = ascii_lower(path);
        for (std::size_t slash = lower.find('/'); slash != std::string::npos;
             slash = lower.find('/', slash + 1)) {
            folders.insert(lower.substr(0, slash));
        }
    }
    return folders;
}

/// Paths that were files in the published release and hold files now, or the other
/// way round, as warnings.
std::vector<std::string> kind_changes(const std::vector<std::string>& before,
                                      const std::vector<std::string>& after)
{
    std::vector<std::string> changes;
    const auto folders_after = folders_of(after);
    for (const std::string& path : before) {
        if (folders_after.contains(ascii_lower(path))) {
            changes.push_back(fmt::format(
                "{} was a file in the published release and is a folder now", shown(path)));
        }
    }
    const auto folders_before = folders_of(before);
    for (const std::string& path : after) {
        if (folders_before.contains(ascii_lower(path))) {
            changes.push_back(fmt::format(
                "{} was a folder in the published release and is a file now", shown(path)));
        }
    }
    return changes;
}

/// One distinct object of the release and where its content comes from.
struct Planned {
    SourceObject object;
    std::optional<std::uint64_t> gz;
    bool is_new = false;
};

} // namespace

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

Outcome<ReleaseSummary> release(const ReleaseOptions& options)
{
    auto key = SigningKey::load(options.key_file);
    if (!key) {
        return tl::unexpected(key.error());
    }
    if (auto info = platform::file_info(options.game_dir); !info || !info->directory) {
        return info ? fail(options.game_dir.string() + " is not a folder")
                    : fail_io("read", options.game_dir, info.error());
    }
    if (is_inside(options.mirror_dir, options.game_dir)) {
        return fail(fmt::format(
            "the mirror folder {} is inside the game folder {}; it would publish itself",
            options.mirror_dir.string(), options.game_dir.string()));
    }
    std::optional<std::uint64_t> launcher_size;
    if (options.launcher_file) {
        auto info = platform::file_info(*options.launcher_file);
        if (!info) {
            return fail_io("read", *options.launcher_file, info.error());
        }
        if (!info->regular) {
            return fail(options.launcher_file->string() + " is not a file");
        }
        launcher_size = info->size;
        if (parse_version(options.launcher_version) == Version{}) {
            fmt::print(stderr,
                       "orvane-publish: warning: the launcher reads the version '{}' as 0.0.0 "
                       "and will never update itself to this build\n",
                       options.launcher_version);
        }
    }

    // Refuse what the launcher would refuse before touching the mirror at all.
    Walk walk = walk_game_dir(options.game_dir);
    if (auto problems = release_problems(walk, options, launcher_size); !problems.empty()) {
        return fail(problem_list("the launcher would refuse this release:", problems));
    }

    const fs::path staging = staging_dir(options.mirror_dir);
    auto lock = lock_mirror(options.mirror_dir);
    if (!lock) {
        return tl::unexpected(lock.error());
    }

    const fs::path manifest_file = options.mirror_dir / kManifestName;
    auto previous = read_previous(manifest_file, *key);
    if (!previous) {
        return tl::unexpected(previous.error());
    }
    const fs::path next_file = options.mirror_dir / kNextManifestName;
    auto pending = read_previous(next_file, *key);
    if (!pending) {
        return tl::unexpected(pending.error());
    }
    if (*previous) {
        std::vector<std::string> paths;
        paths.reserve(walk.files.size());
        for (const WalkedFile& file : walk.files) {
            paths.push_back(file.path);
        }
        const auto changes = kind_changes((*previous)->paths, paths);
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
    }
    // A next release follows the current one and any next one it replaces.
    const std::uint64_t published = *previous ? (*previous)->serial : 0;
    const std::uint64_t floor =
        options.next && *pending ? std::max(published, (*pending)->serial) : published;
    if (options.serial && *previous && *options.serial <= published) {
        return fail(fmt::format("serial {} is not above the published serial {}",
                                *options.serial, published));
    }
    if (!options.serial && floor == UINT64_MAX) {
        return fail("the published serial is the largest possible; no release can follow it");
    }
    std::uint64_t serial = options.serial ? *options.serial : floor + 1;

    // Hash every file (and the launcher build) on all processors.
    std::vector<WalkedFile> sources = std::move(walk.files);
    if (options.launcher_file) {
        sources.push_back({"", *options.launcher_file, *launcher_size});
    }
    std::vector<std::pair<std::string, std::uint64_t>> hashed(sources.size());
    std::vector<std::string> failures;
    std::mutex failures_lock;
    {
        PhaseCounters counters;
        std::uint64_t total = 0;
        for (const WalkedFile& file : sources) {
            total += file.size;
        }
        ProgressBar bar("hashing", "files", sources.size(), total, counters);
        parallel_for(sources.size(), worker_count(), [&](std::size_t i) {
            auto result = hash_and_size(sources[i].location, counters.done_bytes);
            if (result) {
                hashed[i] = std::move(*result);
            } else {
                const std::lock_guard guard(failures_lock);
                failures.push_back(describe("read", sources[i].location, result.error()));
            }
            ++counters.done_items;
        });
    }
    if (!failures.empty()) {
        std::sort(failures.begin(), failures.end());
        return fail(problem_list("some files could not be read:", failures));
    }

    // One object per distinct content, whichever files share it.
    std::vector<Planned> plan;
    std::unordered_map<std::string, std::size_t> by_hash;
    std::vector<std::size_t> object_of(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        auto [it, inserted] = by_hash.emplace(hashed[i].first, plan.size());
        if (inserted) {
            plan.push_back({SourceObject{hashed[i].first, hashed[i].second, sources[i].location},
                            std::nullopt, false});
        }
        object_of[i] = it->second;
    }

    // Objects already in the store are read back and checked, unless the publisher
    // trusts their lengths: a damaged one would otherwise be published again and fail
    // on every player's machine.
    const ObjectStore store(options.mirror_dir, staging);
    std::vector<std::string> repaired;
    {
        PhaseCounters counters;
        std::uint64_t total = 0;
        for (const Planned& planned : plan) {
            total += planned.object.size;
        }
        ProgressBar bar("checking store", "objects", plan.size(),
                        options.trust_existing ? 0 : total, counters);
        parallel_for(plan.size(), worker_count(), [&](std::size_t i) {
            std::optional<std::uint64_t> known;
            if (*previous) {
                if (auto it = (*previous)->gz.find(plan[i].object.sha256);
                    it != (*previous)->gz.end()) {
                    known = it->second;
                }
            }
            auto found =
                store.existing(plan[i].object, options.gzip, known, options.trust_existing);
            // The bar counts content bytes, whatever an object takes on the disk.
            if (!options.trust_existing) {
                counters.done_bytes += plan[i].object.size;
            }
            if (found.usable) {
                plan[i].gz = *found.usable;
            } else {
                plan[i].is_new = true;
            }
            if (found.damaged) {
                const std::lock_guard guard(failures_lock);
                repaired.push_back(*found.damaged);
            }
            ++counters.done_items;
        });
    }
    std::sort(repaired.begin(), repaired.end());

    std::vector<std::size_t> to_write;
    std::uint64_t to_write_bytes = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        if (plan[i].is_new) {
            to_write.push_back(i);
            to_write_bytes += plan[i].object.size;
        }
    }
    {
        PhaseCounters counters;
        ProgressBar bar("writing objects", "objects", to_write.size(), to_write_bytes, counters);
        parallel_for(to_write.size(), worker_count(), [&](std::size_t k) {
            Planned& planned = plan[to_write[k]];
            auto written = store.write(planned.object, options.gzip, counters.done_bytes);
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
    if (auto synced = os::sync_file_system(options.mirror_dir); !synced) {
        return fail_io("flush", options.mirror_dir, synced.error());
    }

    Manifest manifest;
    manifest.schema = 2;
    manifest.serial = serial;
    manifest.client = ClientInfo{options.client_version, options.build};
    const std::string exe_lower = ascii_lower(options.game_exe);
    const std::size_t file_count = sources.size() - (options.launcher_file ? 1 : 0);
    manifest.files.reserve(file_count);
    for (std::size_t i = 0; i < file_count; ++i) {
        const Planned& planned = plan[object_of[i]];
        manifest.files.push_back(
            FileEntry{sources[i].path, planned.object.sha256, planned.object.size, planned.gz});
        // The listed spelling, so the launcher finds the file on a case-sensitive disk too.
        if (ascii_lower(sources[i].path) == exe_lower) {
            manifest.game_exe = sources[i].path;
        }
    }
    if (options.expires_in) {
        manifest.expires = expiry_after(*options.expires_in);
    }
    if (options.launcher_file) {
        const Planned& planned = plan[object_of.back()];
        manifest.launcher = LauncherInfo{options.launcher_version, planned.object.sha256,
                                         planned.object.size, planned.gz};
    }
    manifest.available_at = options.available_at;
    // The announced next release, made current: players who fetched it ahead find the
    // serial they fetched it for.
    if (!options.next && !options.serial && *pending && (*pending)->serial > published &&
        same_release(manifest, (*pending)->manifest)) {
        serial = (*pending)->serial;
        manifest.serial = serial;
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

    const std::string payload = manifest_json(manifest);
    const std::string envelope = envelope_json(payload, key->sign(payload));
    if (envelope.size() > kMaxEnvelopeSize) {
        return fail(fmt::format(
            "manifest.json would be {} bytes for {} files; the launcher downloads at most {}",
            envelope.size(), manifest.files.size(), kMaxEnvelopeSize));
    }
    // The last word goes to the launcher's own decoder, exactly as a player's will run it.
    if (auto decoded = decode_manifest(envelope, key->public_key()); !decoded) {
        return fail("the launcher would refuse the signed manifest: " + decoded.error().detail());
    }
    // Patches and their index go before the manifest that makes players ask for them.
    if (auto kept = keep_published(options.mirror_dir, key->public_key()); !kept) {
        return tl::unexpected(kept.error());
    }
    std::unordered_map<std::string, fs::path> locations;
    for (std::size_t i = 0; i < file_count; ++i) {
        locations.emplace(sources[i].path, sources[i].location);
    }
    auto deltas = make_deltas(options.mirror_dir, staging, manifest, locations, key->public_key(),
                              options.deltas);
    if (!deltas) {
        return tl::unexpected(deltas.error());
    }
    if (auto put = put_manifest(options.mirror_dir, serial, envelope,
                                options.next ? kNextManifestName : kManifestName);
        !put) {
        return tl::unexpected(put.error());
    }
    ReleaseSummary summary;
    // Only now that manifest.json names a release at or above it does the announcement go.
    if (!options.next && *pending && (*pending)->serial <= serial) {
        if (auto removed = platform::remove_file(next_file); !removed) {
            return fail_io("remove", next_file, removed.error());
        }
        summary.replaced_next = (*pending)->serial;
    }
    summary.serial = serial;
    summary.repaired = std::move(repaired);
    summary.public_key = key->public_hex();
    summary.files = manifest.files.size();
    summary.objects = plan.size();
    summary.new_objects = to_write.size();
    summary.manifest_bytes = envelope.size();
    summary.deltas = *deltas;
    summary.expires = manifest.expires;
    summary.next = options.next;
    summary.available_at = manifest.available_at;
    for (const Planned& planned : plan) {
        summary.bytes += planned.object.size;
        summary.stored_bytes += planned.gz ? *planned.gz : planned.object.size;
    }
    return summary;
}

} // namespace orvane::publish
