// What push reads and checks before anything leaves the mirror folder: the release's
// manifest and files, and every compressed object and patch it is about to send,
// against what the signed manifests say.
#include "push_check.hpp"

#include "deltas_internal.hpp"
#include "layout.hpp"
#include "parallel.hpp"
#include "platform/fs.hpp"
#include "progress.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;

// One mebibyte, 1,048,576 bytes, per read. Each worker holds one such block, so memory use follows
// the number of workers and not the size of the objects.
constexpr std::size_t kReadBlock = 1 << 20;

/// Checks one file; safe to call from every worker at once.
class Checker {
public:
    Checker(const fs::path& mirror_dir, const fs::path& scratch, const Expected& expected,
            PhaseCounters& counters)
        : m_mirror_dir(mirror_dir), m_scratch(scratch), m_expected(expected), m_counters(counters)
    {
    }

    /// What is wrong with file `i`, or nothing; sets its `sha256` when it is sound.
    [[nodiscard]] std::optional<std::string> check(std::size_t i, LocalFile& file) const;

private:
    [[nodiscard]] std::optional<std::string> check_compressed(LocalFile& file,
                                                              const ObjectPromise& promise) const;
    [[nodiscard]] std::optional<std::string> check_patch(std::size_t i, LocalFile& file,
                                                         const std::string& from,
                                                         const std::string& to) const;
    [[nodiscard]] std::optional<std::uint64_t> size_of(const std::string& content) const
    {
        // A lookup with find never inserts, so all workers can read the shared map at once without
        // a lock. An unknown content gives nothing, not a size of 0, which would be a valid length
        // for an empty file.
        const auto it = m_expected.content_sizes.find(content);
        return it == m_expected.content_sizes.end() ? std::nullopt
                                                    : std::optional<std::uint64_t>(it->second);
    }

    // These are references, not copies: the folder paths, the expectations and the counters must
    // outlive the checker. The counters can still be advanced from the const methods, because
    // constness does not reach through a reference.
    const fs::path& m_mirror_dir;
    const fs::path& m_scratch;
    const Expected& m_expected;
    PhaseCounters& m_counters;
};

std::optional<std::string> Checker::check(std::size_t i, LocalFile& file) const
{
    // The path itself picks the check: one promised in a manifest's compressed form is
    // decompressed, one shaped like a patch name is decoded.
    if (const auto promise = m_expected.compressed.find(file.relative);
        promise != m_expected.compressed.end()) {
        return check_compressed(file, promise->second);
    }
    if (const auto contents = patch_contents(file.relative)) {
        return check_patch(i, file, contents->first, contents->second);
    }
    // Plain objects and patch indexes end here unread, with `sha256` as the caller left it; for a
    // plain object, release_files has already set it from the file name.
    return std::nullopt;
}

/// Decompressed and hashed as a launcher will, while the compressed bytes are hashed too.
std::optional<std::string> Checker::check_compressed(LocalFile& file,
                                                     const ObjectPromise& promise) const
{
    auto opened = platform::File::open(file.path, platform::File::Mode::read);
    if (!opened) {
        return describe("read", file.path, opened.error());
    }
    ObjectVerifier verifier(promise);
    crypto::Sha256 sent;
    // On the heap, since a block this large would weigh on a worker's stack. Plain new[] also
    // leaves the bytes uninitialised, where make_unique would zero them first.
    const std::unique_ptr<std::byte[]> buffer(new std::byte[kReadBlock]);
    for (;;) {
        auto n = opened->read(std::span<std::byte>(buffer.get(), kReadBlock));
        if (!n) {
            return describe("read", file.path, n.error());
        }
        m_counters.done_bytes += *n;
        // This hash covers the compressed bytes, the ones that get uploaded. The promise's SHA-256
        // is that of the decompressed content, so the two differ and neither can stand in for the
        // other.
        sent.update(buffer.get(), *n);
        // Reading ends at the end of the file or as soon as the verifier takes no more. In both
        // cases finish() gives the verdict.
        if (*n == 0 || !verifier.feed(std::span<const std::byte>(buffer.get(), *n))) {
            break;
        }
    }
    if (auto problem = verifier.finish()) {
        return problem;
    }
    // Reached only when the verifier found no problem, so a damaged object never gets a hash here.
    file.sha256 = sent.finish_hex();
    return std::nullopt;
}

/// Applied to the content it starts from, as stored in this folder, a patch must give
/// the content its name says; both are named by a verified manifest.
std::optional<std::string> Checker::check_patch(std::size_t i, LocalFile& file,
                                                const std::string& from,
                                                const std::string& to) const
{
    // Both lengths are needed before any decoding: the first to map the starting content, the
    // second to judge the result.
    const auto from_size = size_of(from);
    const auto to_size = size_of(to);
    if (!from_size || !to_size) {
        return "no release this folder keeps names its contents; remove it or run release again";
    }
    std::optional<fs::path> old_object;
    bool old_gz = false;
    // The plain object is tried before the .gz one. The first that is a regular file is used, and
    // `old_gz` tells map_content which form it has to read.
    for (const bool gz : {false, true}) {
        const fs::path candidate = m_mirror_dir / platform::path_from_utf8(object_path(from, gz));
        if (auto info = platform::file_info(candidate); info && info->regular) {
            old_object = candidate;
            old_gz = gz;
            break;
        }
    }
    if (!old_object) {
        return "the content it starts from is not in the mirror folder";
    }
    // Kept in a variable instead of returned at once, so that the mapping is closed and the
    // scratch file removed on failure as well as on success.
    std::optional<std::string> problem;
    {
        // The index in the scratch names keeps workers apart: two patches that start from the same
        // content, at 3 and 7, use 3.old and 7.old.
        auto old = map_content(*old_object, old_gz, *from_size, from,
                               m_scratch / fmt::format("{}.old", i));
        if (!old) {
            problem = "the content it starts from is damaged: " + old.error().message;
        } else if (FileEntry entry{{}, to, *to_size, {}}; !decodes_to(
                       old->bytes(), file.path, entry, m_scratch / fmt::format("{}.new", i))) {
            problem = "does not decode to the content its name says";
        }
    } // unmapped before the removal, which Windows refuses for a mapped file
    (void)platform::remove_file(m_scratch / fmt::format("{}.old", i));
    if (problem) {
        return problem;
    }
    // A throwaway counter that hash_and_size needs. The progress bar instead advances once, by the
    // whole file size, after the patch has passed.
    std::atomic<std::uint64_t> read{0};
    auto hashed = hash_and_size(file.path, read);
    if (!hashed) {
        return describe("read", file.path, hashed.error());
    }
    // Catches a file that grew or shrank after the folder was listed: listed with 1000 bytes but
    // hashed over 1200, it is refused.
    if (hashed->second != file.size) {
        return fmt::format("changed while push checked it ({} bytes, listed with {})",
                           hashed->second, file.size);
    }
    m_counters.done_bytes += file.size;
    file.sha256 = std::move(hashed->first);
    return std::nullopt;
}

/// The files the release needs: every object the manifest lists, and every patch and
/// patch index of the folder. A listed object missing from the folder, or of the wrong
/// length, stops the push before anything is sent. What the manifest promises about its
/// contents goes into `expected`.
Outcome<std::vector<LocalFile>> release_files(const fs::path& mirror_dir, const Manifest& manifest,
                                              Expected& expected)
{
    std::vector<LocalFile> files;
    // Keyed by path, so files with the same content need one object and one upload. The sorted
    // order also fixes the order of the files and of the problems reported.
    std::map<std::string, std::uint64_t> objects;
    auto add_object = [&](const std::string& sha256, std::uint64_t size,
                          std::optional<std::uint64_t> gz) {
        // The length expected on disk is that of the stored form. For a content of 1000 bytes
        // compressed to 400, the .gz file must have 400 bytes, while `content_sizes` records 1000.
        objects.emplace(object_path(sha256, gz.has_value()), gz.value_or(size));
        expected.content_sizes.emplace(sha256, size);
        if (gz) {
            expected.compressed.emplace(object_path(sha256, true), ObjectPromise{sha256, size, gz});
        }
    };
    for (const FileEntry& entry : manifest.files) {
        add_object(entry.sha256, entry.size, entry.gz);
    }
    if (manifest.launcher) {
        add_object(manifest.launcher->sha256, manifest.launcher->size, manifest.launcher->gz);
    }
    // Collected over all objects, so that one failed run names everything missing or of the wrong
    // length.
    std::vector<std::string> problems;
    for (const auto& [relative, length] : objects) {
        const fs::path path = mirror_dir / platform::path_from_utf8(relative);
        auto info = platform::file_info(path);
        if (!info || !info->regular) {
            problems.push_back(relative + ": missing from the mirror folder");
            continue;
        }
        if (info->size != length) {
            problems.push_back(
                fmt::format("{}: {} bytes, the manifest says {}", relative, info->size, length));
            continue;
        }
        // A plain object's file name is the SHA-256 of its bytes. A .gz object's name refers to
        // the decompressed content, so its hash stays empty until check_compressed fills it in.
        const bool gz = relative.ends_with(".gz");
        const std::string name = relative.substr(relative.rfind('/') + 1);
        files.push_back({relative, path, length, gz ? std::string() : name});
    }
    if (!problems.empty()) {
        std::string message =
            "the mirror folder does not hold this release whole; run release again:";
        for (const std::string& p : problems) {
            message += "\n  " + p;
        }
        return fail(message);
    }
    std::error_code ec;
    const fs::path deltas = mirror_dir / "deltas";
    // The error_code forms keep a missing folder from throwing. A mirror without patches then
    // skips the loop, and the test after it lets that one error pass.
    for (fs::recursive_directory_iterator it(deltas, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) {
            continue;
        }
        // The generic form uses forward slashes on Windows too, which patch_contents relies on
        // when it looks for "deltas/".
        const std::u8string generic = it->path().lexically_relative(mirror_dir).generic_u8string();
        const std::string relative(generic.begin(), generic.end());
        if (relative.ends_with(".tmp")) {
            continue;
        }
        files.push_back({relative, it->path(), static_cast<std::uint64_t>(it->file_size(ec))});
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return fail(fmt::format("cannot list {}: {}", deltas.string(), ec.message()));
    }
    return files;
}

} // namespace

// Splits by position: in a name of 133 characters, 0 to 63 are the first hash, 64 is the dash, 65
// to 128 the second hash and the last four ".zst". The characters are not checked to be hex
// digits; a name no manifest knows fails later in check_patch, which finds no size for it.
std::optional<std::pair<std::string, std::string>> patch_contents(std::string_view relative)
{
    // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole string is taken as
    // the name.
    const std::size_t slash = relative.rfind('/');
    const std::string_view name = relative.substr(slash + 1);
    // The length is compared before name[64] is read, which keeps that index within the string.
    if (!relative.starts_with("deltas/") || name.size() != 64 + 1 + 64 + 4 || name[64] != '-' ||
        !name.ends_with(".zst")) {
        return std::nullopt;
    }
    return std::pair(std::string(name.substr(0, 64)), std::string(name.substr(65, 64)));
}

// Entries are added to `expected` without clearing it, so calls for several manifests can share
// one. `manifest_path` serves only the error message; what gets decoded is the text in `envelope`.
Outcome<std::pair<Manifest, std::vector<LocalFile>>> release_of(const fs::path& manifest_path,
                                                                const std::string& envelope,
                                                                const PushOptions& options,
                                                                Expected& expected)
{
    auto manifest = decode_manifest(envelope, options.key);
    if (!manifest) {
        return fail(fmt::format("{}: {}; nothing was uploaded", manifest_path.string(),
                                manifest.error().detail()));
    }
    auto files = release_files(options.mirror_dir, *manifest, expected);
    if (!files) {
        return tl::unexpected(std::move(files.error()));
    }
    return std::pair(std::move(*manifest), std::move(*files));
}

// The pointers let the workers store each hash in the caller's own list. They must be non-null and
// distinct, because those writes take no lock. An empty list succeeds.
Outcome<void> check_outgoing(const fs::path& mirror_dir, const fs::path& scratch,
                             const std::vector<LocalFile*>& files, const Expected& expected)
{
    std::uint64_t total = 0;
    for (const LocalFile* file : files) {
        total += file->size;
    }
    PhaseCounters counters;
    const Checker checker(mirror_dir, scratch, expected, counters);
    std::mutex lock;
    std::vector<std::string> problems;
    {
        ProgressBar bar("checking", "files", files.size(), total, counters);
        parallel_for(files.size(), worker_count(), [&](std::size_t i) {
            auto problem = checker.check(i, *files[i]);
            ++counters.done_items;
            if (problem) {
                // Only the problem list is shared between workers; each index belongs to one call,
                // so its file needs no guard.
                const std::lock_guard guard(lock);
                problems.push_back(fmt::format("{}: {}", files[i]->path.string(), *problem));
            }
        });
    }
    if (problems.empty()) {
        return {};
    }
    // Workers finish in no fixed order; sorting gives the same message for the same damage.
    std::sort(problems.begin(), problems.end());
    std::string message = "damaged files in the mirror folder; nothing was uploaded. Run release "
                          "again, which writes damaged objects and patches anew:";
    for (const std::string& p : problems) {
        message += "\n  " + p;
    }
    return fail(message);
}

} // namespace orvane::publish
