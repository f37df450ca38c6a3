// Checking a release's patches as a mirror serves them: the index readable, every
// patch there at its listed length and, when asked, decoded to the content it names.
#include "deltas.hpp"

#include "base/gzip.hpp"
#include "deltas_internal.hpp"
#include "layout.hpp"
#include "parallel.hpp"
#include "platform/fs.hpp"
#include "progress.hpp"
#include "update/delta.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <random>

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;

std::filesystem::path scratch_dir()
{
    std::random_device random;
    return std::filesystem::temp_directory_path() /
           fmt::format("orvane-publish-{:08x}{:08x}", random(), random());
}

/// The release's patch index as the mirror serves it; nothing when there is none (no
/// problem) or when it cannot be read or parsed (added to `problems`).
std::optional<DeltaIndex> read_index(MirrorReader& mirror, std::uint64_t serial,
                                     std::vector<std::string>& problems)
{
    std::string text;
    auto read = mirror.object(delta_index_path(serial), [&](std::span<const std::byte> chunk) {
        text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return text.size() <= kMaxDeltaIndex;
    });
    if (!read) {
        if (read.error().kind != ReadProblem::Kind::missing) {
            problems.push_back(fmt::format("{}: {}", delta_index_path(serial), read.error().text));
        }
        return std::nullopt;
    }
    auto index = DeltaIndex::read(text);
    if (!index) {
        problems.push_back(fmt::format("{}: {}", delta_index_path(serial), index.error()));
        return std::nullopt;
    }
    return std::move(*index);
}

/// The length of the content stored in `file`: a compressed object's is what it
/// expands to, counted.
std::uint64_t content_size(const fs::path& file, bool gz)
{
    if (!gz) {
        auto info = platform::file_info(file);
        return info ? info->size : 0;
    }
    auto mapped = platform::MappedFile::open_read(file);
    gzip::Decoder decoder;
    std::span<const std::byte> input = mapped ? mapped->bytes() : std::span<const std::byte>();
    std::vector<std::byte> buffer(1 << 20);
    while (!input.empty()) {
        auto step = decoder.decode(input, buffer);
        if (!step) {
            break;
        }
        input = input.subspan(step->consumed);
    }
    return decoder.total_out();
}

/// Checks the patches of one release as its mirror serves them; safe to call from every
/// worker at once. Decoding works in `scratch`, one set of files per patch.
class PatchChecker {
public:
    PatchChecker(MirrorReader& mirror, const Manifest& manifest, fs::path scratch, bool decode)
        : m_mirror(mirror), m_scratch(std::move(scratch)), m_decode(decode)
    {
        for (const FileEntry& entry : manifest.files) {
            m_contents.emplace(entry.sha256, &entry);
        }
    }

    /// What is wrong with patch `i`, or nothing.
    [[nodiscard]] std::optional<std::string> check(std::size_t i, const DeltaRecord& record) const;

private:
    [[nodiscard]] std::optional<std::string> fetch(const DeltaRecord& record,
                                                   const fs::path& patch_file) const;
    [[nodiscard]] tl::expected<bool, std::string> fetch_old(const DeltaRecord& record,
                                                            const fs::path& old_file) const;
    [[nodiscard]] std::optional<std::string> decode(std::size_t i, const DeltaRecord& record,
                                                    const FileEntry& entry,
                                                    const fs::path& patch_file) const;

    MirrorReader& m_mirror;
    std::unordered_map<std::string, const FileEntry*> m_contents;
    fs::path m_scratch;
    bool m_decode;
};

std::optional<std::string> PatchChecker::check(std::size_t i, const DeltaRecord& record) const
{
    const auto entry = m_contents.find(record.to);
    if (entry == m_contents.end()) {
        return "leads to content this release does not list";
    }
    const auto patch_file = m_scratch / fmt::format("{}.zst", i);
    if (auto problem = fetch(record, patch_file)) {
        return problem;
    }
    if (!m_decode) {
        return std::nullopt;
    }
    return decode(i, record, *entry->second, patch_file);
}

/// Reads the patch at its listed length; with decoding, into `patch_file`.
std::optional<std::string> PatchChecker::fetch(const DeltaRecord& record,
                                               const fs::path& patch_file) const
{
    std::optional<platform::File> out;
    if (m_decode) {
        auto opened = platform::File::open(patch_file, platform::File::Mode::write_truncate);
        if (!opened) {
            return describe("write", patch_file, opened.error());
        }
        out.emplace(std::move(*opened));
    }
    std::uint64_t length = 0;
    auto got = m_mirror.object(patch_path(record.from, record.to),
                               [&](std::span<const std::byte> chunk) {
                                   length += chunk.size();
                                   return length <= record.size &&
                                          (!out || out->write_all(chunk).has_value());
                               });
    if (!got) {
        return got.error().text;
    }
    if (length != record.size) {
        return fmt::format("{} bytes where the index lists {}", length, record.size);
    }
    if (out) {
        (void)out->close();
    }
    return std::nullopt;
}

/// The old content, from the store in whichever form it is there, into `old_file`:
/// whether it is compressed.
tl::expected<bool, std::string> PatchChecker::fetch_old(const DeltaRecord& record,
                                                        const fs::path& old_file) const
{
    std::string missing;
    for (bool compressed : {false, true}) {
        auto old_out = platform::File::open(old_file, platform::File::Mode::write_truncate);
        if (!old_out) {
            return tl::unexpected(describe("write", old_file, old_out.error()));
        }
        auto fetched = m_mirror.object(object_path(record.from, compressed),
                                       [&](std::span<const std::byte> c) {
                                           return old_out->write_all(c).has_value();
                                       });
        (void)old_out->close();
        if (fetched) {
            return compressed;
        }
        missing = fetched.error().text;
    }
    return tl::unexpected("its old content is not in the store: " + missing);
}

/// Applies the patch in `patch_file` to its old content and compares the result with
/// `entry`'s hash.
std::optional<std::string> PatchChecker::decode(std::size_t i, const DeltaRecord& record,
                                                const FileEntry& entry,
                                                const fs::path& patch_file) const
{
    const auto old_file = m_scratch / fmt::format("{}.old", i);
    auto gz = fetch_old(record, old_file);
    if (!gz) {
        return gz.error();
    }
    const std::uint64_t old_size = content_size(old_file, *gz);
    std::optional<std::string> problem;
    {
        auto old = map_content(old_file, *gz, old_size, record.from,
                               m_scratch / fmt::format("{}.plain", i));
        if (!old) {
            return old.error().message;
        }
        if (!decodes_to(old->bytes(), patch_file, entry, m_scratch / fmt::format("{}.new", i))) {
            problem = "does not decode to the content its name says";
        }
    } // unmapped before the removals, which Windows refuses for a mapped file
    (void)platform::remove_file(patch_file);
    (void)platform::remove_file(old_file);
    (void)platform::remove_file(m_scratch / fmt::format("{}.plain", i));
    (void)platform::remove_file(m_scratch / fmt::format("{}.new", i));
    return problem;
}

} // namespace

DeltaCheck check_deltas(MirrorReader& mirror, const Manifest& manifest, bool decode)
{
    DeltaCheck report;
    auto index = read_index(mirror, manifest.serial, report.problems);
    if (!index) {
        return report;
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
    const PatchChecker checker(mirror, manifest, scratch, decode);
    std::mutex lock;
    PhaseCounters counters;
    {
        ProgressBar bar(decode ? "decoding patches" : "checking patches", "patches", records.size(),
                        0, counters);
        parallel_for(records.size(), mirror.parallelism(), [&](std::size_t i) {
            ++counters.done_items;
            if (auto problem = checker.check(i, records[i])) {
                const std::lock_guard guard(lock);
                report.problems.push_back(fmt::format(
                    "{}: {}", patch_path(records[i].from, records[i].to), *problem));
            }
        });
    }
    if (decode) {
        (void)platform::remove_tree(scratch);
    }
    std::sort(report.problems.begin(), report.problems.end());
    return report;
}

} // namespace orvane::publish
