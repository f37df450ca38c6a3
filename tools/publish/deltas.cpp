#include "deltas.hpp"

#include "base/crypto.hpp"
#include "base/gzip.hpp"
#include "base/zstd_patch.hpp"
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
#include <random>
#include <tuple>

namespace orvane::publish {
namespace {

std::filesystem::path history_dir(const std::filesystem::path& mirror_dir)
{
    return mirror_dir / kWorkDirName / "manifests";
}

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

std::string sha256_of(std::span<const std::byte> bytes)
{
    crypto::Sha256 digest;
    digest.update(bytes.data(), bytes.size());
    return digest.finish_hex();
}

/// The content of a stored object as a mapping: a plain object is mapped where it is, a
/// compressed one is expanded into `scratch` first. Checked against its hash, so that a
/// damaged store never yields patches that no installed file can use.
Outcome<platform::MappedFile> map_content(const std::filesystem::path& object, bool gz,
                                          std::uint64_t size, std::string_view sha256,
                                          const std::filesystem::path& scratch)
{
    auto stored = platform::MappedFile::open_read(object);
    if (!stored) {
        return fail_io("read", object, stored.error());
    }
    std::optional<platform::MappedFile> content;
    if (!gz) {
        content.emplace(std::move(*stored));
    } else {
        auto out = platform::MappedFile::create(scratch, size);
        if (!out) {
            return fail_io("write", scratch, out.error());
        }
        gzip::Decoder decoder(size);
        std::span<const std::byte> input = stored->bytes();
        std::span<std::byte> output = out->writable();
        while (!output.empty()) {
            auto step = decoder.decode(input, output);
            if (!step) {
                return fail(fmt::format("{}: {}", object.string(), step.error().text));
            }
            input = input.subspan(step->consumed);
            output = output.subspan(step->produced);
            if (step->consumed == 0 && step->produced == 0) {
                break;
            }
        }
        if (!output.empty() || decoder.total_out() != size) {
            return fail(object.string() + ": shorter than its manifest entry");
        }
        content.emplace(std::move(*out));
    }
    if (content->bytes().size() != size || sha256_of(content->bytes()) != sha256) {
        return fail(object.string() + ": does not match its name");
    }
    return std::move(*content);
}

/// Whether the patch in `patch` turns `old` into exactly `entry`'s content, decoded into
/// `scratch`, which is gone afterwards.
bool decodes_to(std::span<const std::byte> old, const std::filesystem::path& patch,
                const FileEntry& entry, const std::filesystem::path& scratch)
{
    bool good = false;
    {
        auto mapped = platform::MappedFile::open_read(patch);
        auto result = platform::MappedFile::create(scratch, entry.size);
        if (mapped && result) {
            auto produced = zstd::apply_patch(old, mapped->bytes(), result->writable());
            good = produced && *produced == entry.size &&
                   sha256_of(result->bytes()) == entry.sha256;
        }
    } // unmapped before the removal, which Windows refuses for a mapped file
    (void)platform::remove_file(scratch);
    return good;
}

struct Candidate {
    std::string from;
    std::string to;
    OldFile old;
    const FileEntry* entry = nullptr;
};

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

std::filesystem::path scratch_dir()
{
    std::random_device random;
    return std::filesystem::temp_directory_path() /
           fmt::format("orvane-publish-{:08x}{:08x}", random(), random());
}

} // namespace

std::string delta_index_path(std::uint64_t serial)
{
    return delta_index_url("", serial).substr(1);
}

std::string patch_path(std::string_view from, std::string_view to)
{
    return patch_url("", from, to).substr(1);
}

Outcome<void> keep_manifest(const std::filesystem::path& mirror_dir, std::uint64_t serial,
                            std::string_view envelope)
{
    const auto dir = history_dir(mirror_dir);
    if (auto made = platform::create_dirs(dir); !made) {
        return fail_io("create", dir, made.error());
    }
    const auto target = dir / fmt::format("{}.json", serial);
    if (auto written = platform::replace_file(target, dir / "kept.tmp", envelope,
                                              platform::Durability::flushed);
        !written) {
        return fail_io("write", target, written.error());
    }
    return {};
}

Outcome<void> keep_published(const std::filesystem::path& mirror_dir, const PublicKey& key)
{
    auto bytes = platform::read_file(mirror_dir / kManifestName);
    if (!bytes || bytes->size() > kMaxEnvelopeSize) {
        return {};
    }
    const std::string envelope = *bytes;
    auto manifest = decode_manifest(std::move(*bytes), key);
    if (!manifest ||
        platform::file_info(history_dir(mirror_dir) / fmt::format("{}.json", manifest->serial))) {
        return {};
    }
    return keep_manifest(mirror_dir, manifest->serial, envelope);
}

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
    summary.considered = candidates.size();

    std::vector<std::optional<DeltaRecord>> made(candidates.size());
    std::vector<std::string> failures;
    std::mutex failures_lock;
    PhaseCounters counters;
    std::uint64_t total = 0;
    for (const Candidate& c : candidates) {
        total += c.entry->size;
    }
    {
        ProgressBar bar("making patches", "files", candidates.size(), total, counters);
        parallel_for(candidates.size(), worker_count(), [&](std::size_t i) {
            const Candidate& c = candidates[i];
            const auto problem = [&](std::string text) {
                const std::lock_guard guard(failures_lock);
                failures.push_back(std::move(text));
            };
            const std::uint64_t limit = transfer_length(*c.entry) / 2;
            const auto target = mirror_dir / patch_path(c.from, c.to);
            const auto old_scratch = staging / fmt::format("{}.old", i);
            const auto new_scratch = staging / fmt::format("{}.new", i);
            const auto finish = [&] {
                counters.done_bytes += c.entry->size;
                ++counters.done_items;
            };
            // Both contents come from the store, checked against their hashes: the build
            // folder may change between hashing and encoding, the stored objects do not.
            auto old = map_content(mirror_dir / object_path(c.from, c.old.gz.has_value()),
                                   c.old.gz.has_value(), c.old.size, c.from, old_scratch);
            if (!old) {
                problem(old.error().message);
                return;
            }
            auto updated = map_content(mirror_dir / object_path(c.to, c.entry->gz.has_value()),
                                       c.entry->gz.has_value(), c.entry->size, c.to, new_scratch);
            if (!updated) {
                (void)old->close();
                (void)platform::remove_file(old_scratch);
                problem(updated.error().message);
                return;
            }
            const auto release_contents = [&] {
                (void)old->close();
                (void)updated->close();
                (void)platform::remove_file(old_scratch);
                (void)platform::remove_file(new_scratch);
            };
            // Patches are named by both contents, so one already there is meant to be this
            // patch; it is listed again only when it still decodes to the new content, so
            // that a partial or damaged one is made anew rather than offered forever.
            if (auto info = platform::file_info(target); info && info->regular && info->size > 0 &&
                                                         info->size <= limit) {
                if (decodes_to(old->bytes(), target, *c.entry,
                               staging / fmt::format("{}.check", i))) {
                    made[i] = DeltaRecord{c.from, c.to, info->size};
                    release_contents();
                    finish();
                    return;
                }
            }
            const auto temp = staging / fmt::format("{}.zst", i);
            auto file = platform::File::open(temp, platform::File::Mode::write_truncate);
            if (!file) {
                release_contents();
                problem(describe("write", temp, file.error()));
                return;
            }
            std::optional<SysError> write_error;
            auto patch = zstd::make_patch(old->bytes(), updated->bytes(), options.level, limit,
                                          [&](std::span<const std::byte> piece) {
                                              auto written = file->write_all(piece);
                                              if (!written) {
                                                  write_error = written.error();
                                              }
                                              return written.has_value();
                                          });
            release_contents();
            finish();
            if (!patch) {
                problem(write_error
                            ? describe("write", temp, *write_error)
                            : fmt::format("{}: patch failed: {}", c.entry->path, patch.error()));
                return;
            }
            if (!*patch) {
                (void)platform::remove_file(temp);
                return; // not worth it: the object is nearly as small
            }
            if (auto flushed = file->flush_to_device(); !flushed) {
                problem(describe("write", temp, flushed.error()));
                return;
            }
            if (auto closed = file->close(); !closed) {
                problem(describe("write", temp, closed.error()));
                return;
            }
            if (auto dir = platform::create_dirs(target.parent_path()); !dir) {
                problem(describe("create", target.parent_path(), dir.error()));
                return;
            }
            if (auto renamed = platform::rename_replace(temp, target); !renamed) {
                problem(describe("write", target, renamed.error()));
                return;
            }
            made[i] = DeltaRecord{c.from, c.to, **patch};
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
            summary.bytes += record->size;
            records.push_back(std::move(*record));
        }
    }
    summary.patches = records.size();
    const std::string index = index_json(std::move(records));
    if (index.size() > kMaxDeltaIndex) {
        return fail(fmt::format("the patch index would be {} bytes; the launcher reads at most {}",
                                index.size(), kMaxDeltaIndex));
    }
    const auto index_file = mirror_dir / delta_index_path(manifest.serial);
    if (auto dir = platform::create_dirs(index_file.parent_path()); !dir) {
        return fail_io("create", index_file.parent_path(), dir.error());
    }
    if (auto written = platform::replace_file(index_file, staging / "deltas-index.tmp", index,
                                              platform::Durability::flushed);
        !written) {
        return fail_io("write", index_file, written.error());
    }
    return summary;
}

DeltaCheck check_deltas(MirrorReader& mirror, const Manifest& manifest, bool decode)
{
    DeltaCheck report;
    std::string text;
    auto read =
        mirror.object(delta_index_path(manifest.serial), [&](std::span<const std::byte> chunk) {
            text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return text.size() <= kMaxDeltaIndex;
        });
    if (!read) {
        if (read.error().kind != ReadProblem::Kind::missing) {
            report.problems.push_back(
                fmt::format("{}: {}", delta_index_path(manifest.serial), read.error().text));
        }
        return report;
    }
    auto index = DeltaIndex::read(text);
    if (!index) {
        report.problems.push_back(
            fmt::format("{}: {}", delta_index_path(manifest.serial), index.error()));
        return report;
    }
    std::unordered_map<std::string, const FileEntry*> contents;
    for (const FileEntry& entry : manifest.files) {
        contents.emplace(entry.sha256, &entry);
    }
    const std::vector<DeltaRecord> records = index->records();
    report.patches = records.size();
    const auto scratch = scratch_dir();
    if (decode) {
        if (auto made = platform::create_dirs(scratch); !made) {
            report.problems.push_back(describe("create", scratch, made.error()));
            return report;
        }
    }
    std::mutex lock;
    PhaseCounters counters;
    {
        ProgressBar bar(decode ? "decoding patches" : "checking patches", "patches", records.size(),
                        0, counters);
        parallel_for(records.size(), mirror.parallelism(), [&](std::size_t i) {
            const DeltaRecord& record = records[i];
            const std::string relative = patch_path(record.from, record.to);
            const auto problem = [&](std::string text) {
                const std::lock_guard guard(lock);
                report.problems.push_back(fmt::format("{}: {}", relative, text));
            };
            ++counters.done_items;
            const auto entry = contents.find(record.to);
            if (entry == contents.end()) {
                problem("leads to content this release does not list");
                return;
            }
            const auto patch_file = scratch / fmt::format("{}.zst", i);
            std::optional<platform::File> out;
            if (decode) {
                auto opened =
                    platform::File::open(patch_file, platform::File::Mode::write_truncate);
                if (!opened) {
                    problem(describe("write", patch_file, opened.error()));
                    return;
                }
                out.emplace(std::move(*opened));
            }
            std::uint64_t length = 0;
            auto got = mirror.object(relative, [&](std::span<const std::byte> chunk) {
                length += chunk.size();
                return length <= record.size && (!out || out->write_all(chunk).has_value());
            });
            if (!got) {
                problem(got.error().text);
                return;
            }
            if (length != record.size) {
                problem(fmt::format("{} bytes where the index lists {}", length, record.size));
                return;
            }
            if (!decode) {
                return;
            }
            (void)out->close();
            // The old content, from the store in whichever form it is there.
            const auto old_file = scratch / fmt::format("{}.old", i);
            std::optional<std::string> missing;
            bool gz = false;
            for (bool compressed : {false, true}) {
                auto old_out = platform::File::open(old_file, platform::File::Mode::write_truncate);
                if (!old_out) {
                    problem(describe("write", old_file, old_out.error()));
                    return;
                }
                auto fetched = mirror.object(object_path(record.from, compressed),
                                             [&](std::span<const std::byte> c) {
                                                 return old_out->write_all(c).has_value();
                                             });
                (void)old_out->close();
                if (fetched) {
                    gz = compressed;
                    missing.reset();
                    break;
                }
                missing = fetched.error().text;
            }
            if (missing) {
                problem("its old content is not in the store: " + *missing);
                return;
            }
            std::uint64_t old_size = 0;
            if (!gz) {
                auto info = platform::file_info(old_file);
                old_size = info ? info->size : 0;
            } else {
                // A compressed object's size is what it expands to; count it.
                auto mapped = platform::MappedFile::open_read(old_file);
                gzip::Decoder decoder;
                std::span<const std::byte> input =
                    mapped ? mapped->bytes() : std::span<const std::byte>();
                std::vector<std::byte> buffer(1 << 20);
                while (!input.empty()) {
                    auto step = decoder.decode(input, buffer);
                    if (!step) {
                        break;
                    }
                    input = input.subspan(step->consumed);
                }
                old_size = decoder.total_out();
            }
            {
                auto old = map_content(old_file, gz, old_size, record.from,
                                       scratch / fmt::format("{}.plain", i));
                if (!old) {
                    problem(old.error().message);
                    return;
                }
                if (!decodes_to(old->bytes(), patch_file, *entry->second,
                                scratch / fmt::format("{}.new", i))) {
                    problem("does not decode to the content its name says");
                }
            } // unmapped before the removals, which Windows refuses for a mapped file
            (void)platform::remove_file(patch_file);
            (void)platform::remove_file(old_file);
            (void)platform::remove_file(scratch / fmt::format("{}.plain", i));
            (void)platform::remove_file(scratch / fmt::format("{}.new", i));
        });
    }
    if (decode) {
        (void)platform::remove_tree(scratch);
    }
    std::sort(report.problems.begin(), report.problems.end());
    return report;
}

} // namespace orvane::publish
