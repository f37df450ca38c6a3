// Making the patches of a release: from the files of the last kept releases to this
// one's, each checked against the store's contents, and the release's patch index.
#include "deltas.hpp"

#include "base/zstd_patch.hpp"
#include "deltas_internal.hpp"
#include "layout.hpp"
#include "parallel.hpp"
#include "platform/fs.hpp"
#include "progress.hpp"
#include "update/delta.hpp"
#include "update/manifest_rules.hpp"
#include "update/placement.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <tuple>

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;

struct OldFile {
    std::string sha256;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> gz;

    bool operator==(const OldFile&) const = default;
};

/// The path → file maps of the last `count` kept releases below `serial`, newest first,
/// each distinct list of files once. A kept manifest that does not verify with this key
/// is passed over.
std::vector<std::unordered_map<std::string, OldFile>>
earlier_releases(const std::filesystem::path& mirror_dir, std::uint64_t serial,
                 const PublicKey& key, unsigned count)
{
    std::vector<std::uint64_t> serials;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(history_dir(mirror_dir), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".json")) {
            continue;
        }
        std::uint64_t kept = 0;
        const char* end = name.data() + name.size() - 5;
        if (auto [ptr, err] = std::from_chars(name.data(), end, kept);
            err == std::errc() && ptr == end && kept < serial) {
            serials.push_back(kept);
        }
    }
    std::sort(serials.rbegin(), serials.rend());
    std::vector<std::unordered_map<std::string, OldFile>> releases;
    for (std::uint64_t kept : serials) {
        if (releases.size() >= count) {
            break;
        }
        auto bytes = platform::read_file(history_dir(mirror_dir) / fmt::format("{}.json", kept));
        if (!bytes || bytes->size() > kMaxEnvelopeSize) {
            continue;
        }
        auto manifest = decode_manifest(std::move(*bytes), key);
        if (!manifest) {
            continue;
        }
        std::unordered_map<std::string, OldFile> files;
        for (const FileEntry& entry : manifest->files) {
            files.emplace(entry.path, OldFile{entry.sha256, entry.size, entry.gz});
        }
        // A release signed again for a later expiry holds the same files: it counts once,
        // so a daily re-signing does not push real releases out of the patch window.
        if (std::find(releases.begin(), releases.end(), files) != releases.end()) {
            continue;
        }
        releases.push_back(std::move(files));
    }
    return releases;
}

struct Candidate {
    std::string from;
    std::string to;
    OldFile old;
    const FileEntry* entry = nullptr;
};

/// The patches worth making: every path whose content changed since one of `releases`,
/// with both sizes within the limits and a source in this build, each pair of contents
/// once.
std::vector<Candidate> patch_candidates(
    const std::vector<std::unordered_map<std::string, OldFile>>& releases,
    const Manifest& manifest, const std::unordered_map<std::string, fs::path>& sources)
{
    std::vector<Candidate> candidates;
    std::map<std::pair<std::string, std::string>, bool> seen;
    const auto in_range = [](std::uint64_t size) {
        return size >= kMinDeltaFile && size <= kMaxDeltaFile;
    };
    for (const auto& files : releases) {
        for (const FileEntry& entry : manifest.files) {
            const auto old = files.find(entry.path);
            if (old == files.end() || old->second.sha256 == entry.sha256 ||
                !in_range(old->second.size) || !in_range(entry.size)) {
                continue;
            }
            const auto source = sources.find(entry.path);
            if (source == sources.end() ||
                !seen.emplace(std::pair{old->second.sha256, entry.sha256}, true).second) {
                continue;
            }
            candidates.push_back(Candidate{old->second.sha256, entry.sha256, old->second, &entry});
        }
    }
    return candidates;
}

/// The two contents of one patch, mapped from the store, and where compressed ones
/// were expanded.
struct PatchContents {
    platform::MappedFile old;
    platform::MappedFile updated;
    fs::path old_scratch;
    fs::path new_scratch;

    /// Unmaps both and removes the expanded copies.
    void release()
    {
        (void)old.close();
        (void)updated.close();
        (void)platform::remove_file(old_scratch);
        (void)platform::remove_file(new_scratch);
    }
};

/// Makes the patches of one release into the mirror folder, through its staging folder;
/// safe to call from every worker at once.
class PatchMaker {
public:
    PatchMaker(const fs::path& mirror_dir, const fs::path& staging, int level,
               PhaseCounters& counters)
        : m_mirror_dir(mirror_dir), m_staging(staging), m_level(level), m_counters(counters)
    {
    }

    /// The patch of candidate `i`, in the mirror folder: its record, nothing when it is
    /// not worth having, or why it could not be made.
    [[nodiscard]] Outcome<std::optional<DeltaRecord>> make(std::size_t i,
                                                           const Candidate& c) const;

private:
    [[nodiscard]] Outcome<PatchContents> map_contents(std::size_t i, const Candidate& c) const;
    [[nodiscard]] std::optional<DeltaRecord> reusable(std::size_t i, const Candidate& c,
                                                      const PatchContents& contents,
                                                      const fs::path& target,
                                                      std::uint64_t limit) const;
    [[nodiscard]] Outcome<std::optional<std::uint64_t>>
    encode(const Candidate& c, PatchContents& contents, const fs::path& temp,
           std::uint64_t limit) const;
    void finish(const Candidate& c) const
    {
        m_counters.done_bytes += c.entry->size;
        ++m_counters.done_items;
    }

    const fs::path& m_mirror_dir;
    const fs::path& m_staging;
    int m_level;
    PhaseCounters& m_counters;
};

Outcome<std::optional<DeltaRecord>> PatchMaker::make(std::size_t i, const Candidate& c) const
{
    const std::uint64_t limit = transfer_length(*c.entry) / 2;
    const auto target = m_mirror_dir / patch_path(c.from, c.to);
    auto contents = map_contents(i, c);
    if (!contents) {
        return tl::unexpected(contents.error());
    }
    if (auto kept = reusable(i, c, *contents, target, limit)) {
        contents->release();
        finish(c);
        return kept;
    }
    const auto temp = m_staging / fmt::format("{}.zst", i);
    auto size = encode(c, *contents, temp, limit);
    if (!size) {
        return tl::unexpected(size.error());
    }
    if (!*size) {
        return std::optional<DeltaRecord>(); // not worth it: the object is nearly as small
    }
    if (auto dir = platform::create_dirs(target.parent_path()); !dir) {
        return fail_io("create", target.parent_path(), dir.error());
    }
    if (auto renamed = platform::rename_replace(temp, target); !renamed) {
        return fail_io("write", target, renamed.error());
    }
    return DeltaRecord{c.from, c.to, **size};
}

Outcome<PatchContents> PatchMaker::map_contents(std::size_t i, const Candidate& c) const
{
    const auto old_scratch = m_staging / fmt::format("{}.old", i);
    const auto new_scratch = m_staging / fmt::format("{}.new", i);
    // Both contents come from the store, checked against their hashes: the build
    // folder may change between hashing and encoding, the stored objects do not.
    auto old = map_content(m_mirror_dir / object_path(c.from, c.old.gz.has_value()),
                           c.old.gz.has_value(), c.old.size, c.from, old_scratch);
    if (!old) {
        return tl::unexpected(old.error());
    }
    auto updated = map_content(m_mirror_dir / object_path(c.to, c.entry->gz.has_value()),
                               c.entry->gz.has_value(), c.entry->size, c.to, new_scratch);
    if (!updated) {
        (void)old->close();
        (void)platform::remove_file(old_scratch);
        return tl::unexpected(updated.error());
    }
    return PatchContents{std::move(*old), std::move(*updated), old_scratch, new_scratch};
}

/// Patches are named by both contents, so one already there is meant to be this
/// patch; it is listed again only when it still decodes to the new content, so
/// that a partial or damaged one is made anew rather than offered forever.
std::optional<DeltaRecord> PatchMaker::reusable(std::size_t i, const Candidate& c,
                                                const PatchContents& contents,
                                                const fs::path& target, std::uint64_t limit) const
{
    if (auto info = platform::file_info(target);
        info && info->regular && info->size > 0 && info->size <= limit) {
        if (decodes_to(contents.old.bytes(), target, *c.entry,
                       m_staging / fmt::format("{}.check", i))) {
            return DeltaRecord{c.from, c.to, info->size};
        }
    }
    return std::nullopt;
}

/// Encodes the patch into `temp`, flushed and closed, within `limit` bytes: its length,
/// or nothing when it would be longer. The contents are released once the encoder is
/// done with them.
Outcome<std::optional<std::uint64_t>> PatchMaker::encode(const Candidate& c,
                                                         PatchContents& contents,
                                                         const fs::path& temp,
                                                         std::uint64_t limit) const
{
    auto file = platform::File::open(temp, platform::File::Mode::write_truncate);
    if (!file) {
        contents.release();
        return fail_io("write", temp, file.error());
    }
    std::optional<SysError> write_error;
    auto patch = zstd::make_patch(contents.old.bytes(), contents.updated.bytes(), m_level, limit,
                                  [&](std::span<const std::byte> piece) {
                                      auto written = file->write_all(piece);
                                      if (!written) {
                                          write_error = written.error();
                                      }
                                      return written.has_value();
                                  });
    contents.release();
    finish(c);
    if (!patch) {
        return fail(write_error
                        ? describe("write", temp, *write_error)
                        : fmt::format("{}: patch failed: {}", c.entry->path, patch.error()));
    }
    if (!*patch) {
        (void)platform::remove_file(temp);
        return std::optional<std::uint64_t>();
    }
    if (auto flushed = file->flush_to_device(); !flushed) {
        return fail_io("write", temp, flushed.error());
    }
    if (auto closed = file->close(); !closed) {
        return fail_io("write", temp, closed.error());
    }
    return *patch;
}

/// Makes every candidate's patch on all processors: the records of those worth keeping.
Outcome<std::vector<DeltaRecord>> make_patches(const fs::path& mirror_dir, const fs::path& staging,
                                               const std::vector<Candidate>& candidates, int level)
{
    std::vector<std::optional<DeltaRecord>> made(candidates.size());
    std::vector<std::string> failures;
    std::mutex failures_lock;
    PhaseCounters counters;
    std::uint64_t total = 0;
    for (const Candidate& c : candidates) {
        total += c.entry->size;
    }
    {
        const PatchMaker maker(mirror_dir, staging, level, counters);
        ProgressBar bar("making patches", "files", candidates.size(), total, counters);
        parallel_for(candidates.size(), worker_count(), [&](std::size_t i) {
            auto patch = maker.make(i, candidates[i]);
            if (patch) {
                made[i] = std::move(*patch);
            } else {
                const std::lock_guard guard(failures_lock);
                failures.push_back(std::move(patch.error().message));
            }
        });
    }
    if (!failures.empty()) {
        std::sort(failures.begin(), failures.end());
        std::string message = "some patches could not be made (manifest.json was not changed):";
        for (const std::string& line : failures) {
            message += "\n  " + line;
        }
        return fail(message);
    }
    std::vector<DeltaRecord> records;
    for (auto& record : made) {
        if (record) {
            records.push_back(std::move(*record));
        }
    }
    return records;
}

std::string index_json(std::vector<DeltaRecord> records)
{
    std::sort(records.begin(), records.end(), [](const DeltaRecord& a, const DeltaRecord& b) {
        return std::tie(a.to, a.from) < std::tie(b.to, b.from);
    });
    std::string out = "[";
    for (const DeltaRecord& record : records) {
        if (out.size() > 1) {
            out += ",\n";
        }
        out += fmt::format(R"({{"from":"{}","to":"{}","size":{}}})", record.from, record.to,
                           record.size);
    }
    out += "]\n";
    return out;
}

/// Writes the release's patch index, within the length the launcher reads.
Outcome<void> write_index(const fs::path& mirror_dir, const fs::path& staging,
                          std::uint64_t serial, std::vector<DeltaRecord> records)
{
    const std::string index = index_json(std::move(records));
    if (index.size() > kMaxDeltaIndex) {
        return fail(fmt::format("the patch index would be {} bytes; the launcher reads at most {}",
                                index.size(), kMaxDeltaIndex));
    }
    const auto index_file = mirror_dir / delta_index_path(serial);
    if (auto dir = platform::create_dirs(index_file.parent_path()); !dir) {
        return fail_io("create", index_file.parent_path(), dir.error());
    }
    if (auto written = platform::replace_file(index_file, staging / "deltas-index.tmp", index,
                                              platform::Durability::flushed);
        !written) {
        return fail_io("write", index_file, written.error());
    }
    return {};
}

} // namespace

Outcome<DeltaSummary>
make_deltas(const std::filesystem::path& mirror_dir, const std::filesystem::path& staging,
            const Manifest& manifest,
            const std::unordered_map<std::string, std::filesystem::path>& sources,
            const PublicKey& key, const DeltaOptions& options)
{
    DeltaSummary summary;
    if (options.releases == 0) {
        return summary;
    }
    const auto releases = earlier_releases(mirror_dir, manifest.serial, key, options.releases);
    if (releases.empty()) {
        return summary; // a first release: nothing to patch from, and no index
    }
    const auto candidates = patch_candidates(releases, manifest, sources);
    summary.considered = candidates.size();
    auto records = make_patches(mirror_dir, staging, candidates, options.level);
    if (!records) {
        return tl::unexpected(records.error());
    }
    summary.patches = records->size();
    for (const DeltaRecord& record : *records) {
        summary.bytes += record.size;
    }
    if (auto written = write_index(mirror_dir, staging, manifest.serial, std::move(*records));
        !written) {
        return tl::unexpected(written.error());
    }
    return summary;
}

} // namespace orvane::publish
