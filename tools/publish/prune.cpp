#include "prune.hpp"

#include "deltas.hpp"
#include "layout.hpp"
#include "mirror_write.hpp"
#include "parallel.hpp"
#include "platform/fs.hpp"
#include "update/delta.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolder = "the mirror folder";

struct Release {
    std::uint64_t serial = 0;
    Manifest manifest;
    DeltaIndex index;
};

/// Every release whose manifest the publisher keeps and that verifies with the key,
/// plus the published one, newest first.
Outcome<std::vector<Release>> published_releases(const fs::path& mirror_dir, const PublicKey& key)
{
    auto envelope = platform::read_file(mirror_dir / std::string(kManifestName));
    if (!envelope) {
        return fail(fmt::format("{} holds no release: nothing to prune", mirror_dir.string()));
    }
    auto current = decode_manifest(*envelope, key);
    if (!current) {
        return fail(fmt::format("{}: {}", (mirror_dir / std::string(kManifestName)).string(),
                                current.error().detail()));
    }
    std::map<std::uint64_t, Manifest, std::greater<>> found;
    found.emplace(current->serial, std::move(*current));
    std::error_code ec;
    for (fs::directory_iterator it(mirror_dir / kWorkDirName / "manifests", ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string name = platform::utf8_of(it->path().filename());
        std::uint64_t serial = 0;
        const char* last = name.data() + name.size() - 5;
        if (!name.ends_with(".json") || std::from_chars(name.data(), last, serial).ptr != last ||
            found.contains(serial)) {
            continue;
        }
        auto bytes = platform::read_file(it->path());
        if (!bytes) {
            continue;
        }
        // A kept manifest that does not verify names nothing we may rely on.
        if (auto manifest = decode_manifest(*bytes, key); manifest && manifest->serial == serial) {
            found.emplace(serial, std::move(*manifest));
        }
    }
    std::vector<Release> releases;
    for (auto& [serial, manifest] : found) {
        Release release{serial, std::move(manifest), {}};
        if (auto text = platform::read_file(mirror_dir /
                                            platform::path_from_utf8(delta_index_path(serial)))) {
            release.index = DeltaIndex::parse(*text);
        }
        releases.push_back(std::move(release));
    }
    return releases;
}

/// The mirror's announced next release, which launchers are fetching ahead; nothing
/// when there is none. One that does not verify stops the prune: its objects cannot be
/// told apart from garbage.
Outcome<std::optional<Release>> next_release(const fs::path& mirror_dir, const PublicKey& key)
{
    const fs::path file = mirror_dir / std::string(kNextManifestName);
    auto envelope = platform::read_file(file);
    if (!envelope) {
        if (platform::is_missing(envelope.error().number)) {
            return std::optional<Release>();
        }
        return fail_io("read", file, envelope.error());
    }
    auto manifest = decode_manifest(*envelope, key);
    if (!manifest) {
        return fail(fmt::format("{}: {}; nothing was pruned", file.string(), manifest.error().detail()));
    }
    Release release{manifest->serial, std::move(*manifest), {}};
    if (auto text = platform::read_file(mirror_dir /
                                        platform::path_from_utf8(delta_index_path(release.serial)))) {
        release.index = DeltaIndex::parse(*text);
    }
    return std::optional<Release>(std::move(release));
}

std::set<std::string> contents_of(const Manifest& manifest)
{
    std::set<std::string> hashes;
    for (const FileEntry& entry : manifest.files) {
        hashes.insert(entry.sha256);
    }
    return hashes;
}

/// What a release needs on a mirror: its objects, its patch index and the patches in it.
void add_needed(const Release& release, std::set<std::string>& needed)
{
    for (const FileEntry& entry : release.manifest.files) {
        needed.insert(object_path(entry.sha256, entry.gz.has_value()));
    }
    if (const auto& launcher = release.manifest.launcher) {
        needed.insert(object_path(launcher->sha256, launcher->gz.has_value()));
    }
    needed.insert(delta_index_path(release.serial));
    for (const DeltaRecord& record : release.index.records()) {
        needed.insert(patch_path(record.from, record.to));
    }
}

/// A small file of a destination, whole; nothing when the destination does not have it.
Outcome<std::optional<std::string>> fetch_small(const OpenDestination& destination,
                                                const std::string& relative, std::size_t limit)
{
    std::string body;
    bool too_large = false;
    auto read = destination.client->get(relative, [&](std::string_view chunk) {
        body.append(chunk);
        too_large = body.size() > limit;
        return !too_large;
    });
    if (!read) {
        if (read.error().status == 404) {
            return std::optional<std::string>();
        }
        return fail(fmt::format("{}: {}; nothing was pruned", destination.text, read.error().text));
    }
    if (too_large) {
        return fail(fmt::format("{}: {} is over {} bytes; nothing was pruned", destination.text,
                                relative, limit));
    }
    return std::optional<std::string>(std::move(body));
}

/// What a destination serves now: its manifest and its next one, verified, with their
/// patch indexes. Anything there that does not verify or parse stops the prune: what
/// it names cannot be known, and players may be fetching it.
Outcome<std::vector<Release>> live_releases(const OpenDestination& destination,
                                            const PublicKey& key)
{
    std::vector<Release> live;
    for (const std::string_view name : {kManifestName, kNextManifestName}) {
        auto envelope = fetch_small(destination, std::string(name), kMaxEnvelopeSize);
        if (!envelope) {
            return tl::unexpected(std::move(envelope.error()));
        }
        if (!*envelope) {
            continue;
        }
        auto manifest = decode_manifest(**envelope, key);
        if (!manifest) {
            return fail(fmt::format("{}: {} does not verify with this key ({}); nothing was pruned",
                                    destination.text, name, manifest.error().detail()));
        }
        Release release{manifest->serial, std::move(*manifest), {}};
        const std::string index_path = delta_index_path(release.serial);
        auto index = fetch_small(destination, index_path, kMaxDeltaIndex);
        if (!index) {
            return tl::unexpected(std::move(index.error()));
        }
        if (*index) {
            auto parsed = DeltaIndex::read(**index);
            if (!parsed) {
                return fail(fmt::format("{}: {}: {}; nothing was pruned", destination.text,
                                        index_path, parsed.error()));
            }
            release.index = std::move(*parsed);
        }
        live.push_back(std::move(release));
    }
    return live;
}

/// Adds what every destination serves now to what stays, everywhere, and says so in
/// the summary.
Outcome<void> keep_live(const std::vector<OpenDestination>& destinations, const PublicKey& key,
                        std::set<std::string>& needed, PruneSummary& summary)
{
    for (const OpenDestination& destination : destinations) {
        auto live = live_releases(destination, key);
        if (!live) {
            return tl::unexpected(std::move(live.error()));
        }
        std::vector<std::uint64_t> serials;
        for (const Release& release : *live) {
            add_needed(release, needed);
            serials.push_back(release.serial);
        }
        summary.live.push_back({destination.text, std::move(serials)});
    }
    return {};
}

/// Files of the mirror folder under objects/ and deltas/, with their sizes.
std::map<std::string, std::uint64_t> local_files(const fs::path& mirror_dir)
{
    std::map<std::string, std::uint64_t> files;
    for (const char* folder : {"objects", "deltas"}) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(mirror_dir / folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->is_regular_file(ec)) {
                const std::u8string generic =
                    it->path().lexically_relative(mirror_dir).generic_u8string();
                files.emplace(std::string(generic.begin(), generic.end()), it->file_size(ec));
            }
        }
    }
    return files;
}

/// How many releases stay: as asked, or the default raised to what the current patch
/// index needs; a number below that need is refused.
Outcome<std::uint64_t> releases_to_keep(const std::vector<Release>& releases,
                                        std::optional<std::uint64_t> asked)
{
    const Release& current = releases.front();
    // The current index's patches start from files of older releases: players still on
    // those need the patches, and the publisher's next releases read those files back.
    std::set<std::string> sources;
    for (const DeltaRecord& record : current.index.records()) {
        sources.insert(record.from);
    }
    std::uint64_t least = 1;
    for (std::size_t i = 1; i < releases.size(); ++i) {
        const auto hashes = contents_of(releases[i].manifest);
        if (std::any_of(sources.begin(), sources.end(),
                        [&](const std::string& h) { return hashes.contains(h); })) {
            least = i + 1;
        }
    }
    const std::uint64_t keep = asked.value_or(std::max(kDefaultKeep, least));
    if (keep < least) {
        return fail(fmt::format("--keep {} would drop releases that the patches of serial {} start "
                                "from; keep at least {}",
                                keep, current.serial, least));
    }
    return keep;
}

/// What the mirror keeps: the files of the last `summary.keep` releases, whose serials
/// go into the summary.
Outcome<std::set<std::string>> needed_files(const PruneOptions& options,
                                            const std::vector<Release>& releases,
                                            PruneSummary& summary)
{
    std::set<std::string> needed;
    for (std::size_t i = 0; i < releases.size() && i < summary.keep; ++i) {
        add_needed(releases[i], needed);
        summary.kept_serials.push_back(releases[i].serial);
    }
    // Belt and braces: whatever happens above, the current release stays whole, and so
    // does the next one, which players are downloading ahead of its day.
    add_needed(releases.front(), needed);
    auto next = next_release(options.mirror_dir, options.key);
    if (!next) {
        return tl::unexpected(std::move(next.error()));
    }
    if (*next) {
        add_needed(**next, needed);
    }
    return needed;
}

/// Whether a file of the mirror goes: under its own folders and needed by no kept release.
bool dropped(const std::string& relative, const std::set<std::string>& needed)
{
    // Only plain keys of the mirror's own folders are candidates; a key a stranger planted
    // with "." or ".." segments is left alone rather than trusted.
    const std::string wrapped = "/" + relative + "/";
    const bool plain = wrapped.find("//") == std::string::npos &&
                       wrapped.find("/./") == std::string::npos &&
                       wrapped.find("/../") == std::string::npos;
    return plain && !needed.contains(relative) &&
           (relative.starts_with("objects/") || relative.starts_with("deltas/")) &&
           !relative.ends_with(".tmp");
}

/// The files that go, in the mirror folder and then on each destination.
Outcome<std::vector<PrunedFile>> files_to_remove(const fs::path& mirror_dir,
                                                 const std::vector<OpenDestination>& destinations,
                                                 const std::set<std::string>& needed)
{
    std::vector<PrunedFile> removed;
    for (const auto& [relative, size] : local_files(mirror_dir)) {
        if (dropped(relative, needed)) {
            removed.push_back({std::string(kFolder), relative, size});
        }
    }
    for (const OpenDestination& destination : destinations) {
        for (const char* folder : {"objects/", "deltas/"}) {
            auto listed = destination.client->list(folder);
            if (!listed) {
                return fail(listed.error().text);
            }
            for (const s3::Listed& item : *listed) {
                if (dropped(item.key, needed)) {
                    removed.push_back({destination.text, item.key, item.size});
                }
            }
        }
    }
    return removed;
}

/// Removes the files, eight at a time; every one that stays is listed.
Outcome<void> remove_files(const fs::path& mirror_dir,
                           const std::vector<OpenDestination>& destinations,
                           const std::vector<PrunedFile>& files)
{
    std::mutex lock;
    std::vector<std::string> problems;
    parallel_for(files.size(), 8, [&](std::size_t i) {
        const PrunedFile& file = files[i];
        std::optional<std::string> problem;
        if (file.where == kFolder) {
            const fs::path path = mirror_dir / platform::path_from_utf8(file.relative);
            if (auto removed = platform::remove_file(path); !removed) {
                problem = describe("remove", path, removed.error());
            }
        } else {
            for (const OpenDestination& destination : destinations) {
                if (destination.text == file.where) {
                    if (auto removed = destination.client->remove(file.relative); !removed) {
                        problem = removed.error().text;
                    }
                }
            }
        }
        if (problem) {
            const std::lock_guard guard(lock);
            problems.push_back(*problem);
        }
    });
    if (!problems.empty()) {
        std::sort(problems.begin(), problems.end());
        std::string message =
            fmt::format("{} of {} files could not be removed:", problems.size(), files.size());
        for (const std::string& p : problems) {
            message += "\n  " + p;
        }
        return fail(message);
    }
    return {};
}

} // namespace

Outcome<PruneSummary> prune(const PruneOptions& options)
{
    if (auto info = platform::file_info(options.mirror_dir / std::string(kManifestName)); !info) {
        return fail(
            fmt::format("{} holds no release: nothing to prune", options.mirror_dir.string()));
    }
    // Held to the end: a release being written would otherwise lose objects it has just
    // put in place, before its manifest names them.
    auto lock = lock_mirror(options.mirror_dir, options.dry_run ? "prune --dry-run" : "prune");
    if (!lock) {
        return tl::unexpected(std::move(lock.error()));
    }
    auto releases = published_releases(options.mirror_dir, options.key);
    if (!releases) {
        return tl::unexpected(std::move(releases.error()));
    }
    PruneSummary summary;
    auto keep = releases_to_keep(*releases, options.keep);
    if (!keep) {
        return tl::unexpected(std::move(keep.error()));
    }
    summary.keep = *keep;
    auto needed = needed_files(options, *releases, summary);
    if (!needed) {
        return tl::unexpected(std::move(needed.error()));
    }
    auto destinations = open_destinations(options.destinations, options.retry);
    if (!destinations) {
        return tl::unexpected(std::move(destinations.error()));
    }
    if (auto kept = keep_live(*destinations, options.key, *needed, summary); !kept) {
        return tl::unexpected(std::move(kept.error()));
    }
    auto removed = files_to_remove(options.mirror_dir, *destinations, *needed);
    if (!removed) {
        return tl::unexpected(std::move(removed.error()));
    }
    summary.removed = std::move(*removed);
    if (options.dry_run) {
        return summary;
    }
    if (auto done = remove_files(options.mirror_dir, *destinations, summary.removed); !done) {
        return tl::unexpected(std::move(done.error()));
    }
    return summary;
}

} // namespace orvane::publish
