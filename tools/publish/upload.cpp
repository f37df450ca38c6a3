// Sending mirror files to S3 destinations: single and multipart PUTs, jobs on workers,
// and reading files back to compare their hashes.
#include "upload.hpp"

#include "base/crypto.hpp"
#include "layout.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <optional>

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;

using Headers = std::vector<std::pair<std::string, std::string>>;

bool is_manifest(std::string_view relative)
{
    return relative == kManifestName || relative == kNextManifestName;
}

// The search for a second slash starts at 7, the length of "deltas/", so a .json name directly in
// that folder counts and one in a subfolder does not: "deltas/12.json" is an index,
// "deltas/ab/12.json" is not.
bool is_index(std::string_view relative)
{
    return relative.starts_with("deltas/") && relative.find('/', 7) == std::string_view::npos &&
           relative.ends_with(".json");
}

Headers headers_for(std::string_view relative, std::optional<std::uint64_t> max_age)
{
    const bool json = is_manifest(relative) || is_index(relative);
    return {{"Cache-Control", cache_control(relative, max_age)},
            {"Content-Type", json ? "application/json" : "application/octet-stream"}};
}

/// SHA-256 of `length` bytes of a file from `offset`, in hex; the same bytes also go into
/// `whole`, when given.
Outcome<std::string> hash_range(const fs::path& path, std::uint64_t offset, std::uint64_t length,
                                crypto::Sha256* whole = nullptr)
{
    // Each call opens its own stream, so calls on different workers share no read position. A zero
    // `length` gives the hash of empty input.
    std::ifstream in(path, std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(offset))) {
        return fail("cannot read " + path.string());
    }
    crypto::Sha256 sha;
    std::vector<char> buffer(1 << 20);
    while (length > 0) {
        // The last read is cut to what remains: 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB. A
        // file that ends before the range does makes `read` fail, so a short file is an error and
        // not a hash of fewer bytes.
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(buffer.size(), length));
        if (!in.read(buffer.data(), n)) {
            return fail("cannot read " + path.string());
        }
        sha.update(buffer.data(), static_cast<std::size_t>(n));
        if (whole != nullptr) {
            // `whole` carries over from call to call, so it gives the file's hash only if the
            // ranges are passed in file order, without gaps or repeats.
            whole->update(buffer.data(), static_cast<std::size_t>(n));
        }
        length -= static_cast<std::uint64_t>(n);
    }
    return sha.finish_hex();
}

// Takes the cheapest source first: the recorded hash, then the bytes in memory, then a full read
// of the file. A recorded hash is returned without looking at the current bytes.
Outcome<std::string> file_sha256(const LocalFile& file)
{
    if (!file.sha256.empty()) {
        return file.sha256;
    }
    if (file.bytes != nullptr) {
        return crypto::sha256_hex(*file.bytes);
    }
    return hash_range(file.path, 0, file.size);
}

} // namespace

s3::Result<void> Uploader::upload(const s3::Client& client, const LocalFile& file) const
{
    const Headers headers = headers_for(file.relative, m_options.manifest_max_age);
    // The count is signed: cast to unsigned, a negative one wraps, so in a 64-bit counter the
    // addition takes bytes back off (100 plus -30 gives 70).
    const s3::SentFn sent = [this](std::int64_t n) {
        m_counters.done_bytes += static_cast<std::uint64_t>(n);
    };
    // Bytes held in memory go out in a single PUT whatever their size, because `upload_parts`
    // reads from `path`. The second comparison keeps a threshold set above `kMaxPutSize` from
    // sending a larger file in one PUT.
    if (file.bytes == nullptr &&
        (file.size > m_options.multipart_threshold || file.size > kMaxPutSize)) {
        return upload_parts(client, file, headers, sent);
    }
    auto sha = file_sha256(file);
    if (!sha) {
        return tl::unexpected(s3::Error{sha.error().message, 0, ""});
    }
    s3::Body body;
    if (file.bytes != nullptr) {
        body.memory = *file.bytes;
    } else {
        body.file = file.path;
        body.length = file.size;
    }
    return client.put(file.relative, body, headers, *sha, sent);
}

s3::Result<void> Uploader::upload_parts(const s3::Client& client, const LocalFile& file,
                                        const Headers& headers, const s3::SentFn& sent) const
{
    // More than 10,000 parts is refused: a larger file gets larger parts, in whole MiB.
    std::uint64_t part = std::max(m_options.part_size, kMinPartSize);
    // Both divisions round up. With 8 MiB parts, a 100 GiB file would need 12,800; a
    // ten-thousandth of it is about 10.24 MiB, rounded up to 11 MiB, which gives 9,310 parts.
    if ((file.size + part - 1) / part > kMaxParts) {
        constexpr std::uint64_t kMiB = 1024 * 1024;
        part = ((file.size + kMaxParts - 1) / kMaxParts + kMiB - 1) / kMiB * kMiB;
    }
    // Once this succeeds the upload is open, so each later error return has to go through
    // `failed`. An error here has no id to abort.
    auto id = client.start_multipart(file.relative, headers);
    if (!id) {
        return tl::unexpected(std::move(id.error()));
    }
    std::vector<std::string> etags;
    // The store checks each part against its own hash only; the whole is checked here,
    // from the same reads, before the upload is completed and the object appears.
    crypto::Sha256 whole;
    // The caller gets the error that ended the upload; a failed abort only adds to its text.
    auto failed = [&](s3::Error error) -> s3::Result<void> {
        // Parts of an unfinished upload are stored, and billed, until it is aborted.
        if (auto aborted = client.abort_multipart(file.relative, *id); !aborted) {
            error.text += fmt::format("; aborting the upload failed too ({}): its parts stay "
                                      "until the bucket's lifecycle rule removes them",
                                      aborted.error().text);
        }
        return tl::unexpected(std::move(error));
    };
    // Parts go one after another because `whole` needs them in file order. The last may be
    // shorter. `size` is above zero here, since `upload` comes this way only when it exceeds a
    // limit, so at least one part is sent.
    for (std::uint64_t offset = 0; offset < file.size; offset += part) {
        const std::uint64_t length = std::min(part, file.size - offset);
        auto sha = hash_range(file.path, offset, length, &whole);
        if (!sha) {
            return failed(s3::Error{sha.error().message, 0, ""});
        }
        s3::Body body;
        body.file = file.path;
        body.offset = offset;
        body.length = length;
        // Part numbers start at 1 and follow from the tags collected so far, so `etags[k]` belongs
        // to part k + 1, the order in which the list is handed over for completion.
        auto etag = client.upload_part(file.relative, *id, static_cast<int>(etags.size() + 1),
                                       body, *sha, sent);
        if (!etag) {
            return failed(std::move(etag.error()));
        }
        etags.push_back(std::move(*etag));
    }
    // This has to come before completion, while the upload can still be aborted. Without a
    // recorded hash there is nothing to compare, and the check is skipped.
    if (!file.sha256.empty() && whole.finish_hex() != file.sha256) {
        return failed(s3::Error{
            fmt::format("{}: its bytes in the mirror folder changed or are damaged (their "
                        "SHA-256 is not {}); the upload was aborted",
                        file.path.string(), file.sha256),
            0, ""});
    }
    if (auto done = client.complete_multipart(file.relative, *id, etags); !done) {
        return failed(std::move(done.error()));
    }
    return {};
}

Outcome<void> run_jobs(const std::vector<Job>& jobs,
                       const std::vector<OpenDestination>& destinations, const Uploader& uploader,
                       unsigned parallel, PhaseCounters& counters)
{
    std::mutex lock;
    std::optional<std::string> first_failure;
    std::atomic<bool> stop{false};
    parallel_for(jobs.size(), parallel, [&](std::size_t i) {
        // Jobs not yet begun return here after a failure; those already running finish their
        // upload.
        if (stop) {
            return;
        }
        const Job& job = jobs[i];
        auto done = uploader.upload(*destinations[job.destination].client, *job.file);
        // Failed jobs count as done too, skipped ones do not. Bytes are added to the counters
        // `uploader` was built with, so both figures meet in one place only if the caller passes
        // the same object here.
        ++counters.done_items;
        if (!done) {
            const std::lock_guard guard(lock);
            // Several running jobs may fail; the one that takes the lock first is reported, which
            // need not be the lowest index.
            if (!first_failure) {
                first_failure = done.error().text;
            }
            stop = true;
        }
    });
    if (first_failure) {
        return fail(*first_failure);
    }
    return {};
}

// Unlike `run_jobs`, this goes on after a failure, so one pass names each bad file. The results
// come in the order the workers finish, not in that of `jobs`.
std::vector<std::pair<Job, std::string>> read_back(const std::vector<Job>& jobs,
                                                   const std::vector<OpenDestination>& destinations,
                                                   unsigned parallel)
{
    PhaseCounters counters;
    std::mutex lock;
    std::vector<std::pair<Job, std::string>> damaged;
    std::uint64_t total = 0;
    for (const Job& job : jobs) {
        total += job.file->size;
    }
    ProgressBar bar("reading back", "files", jobs.size(), total, counters);
    parallel_for(jobs.size(), parallel, [&](std::size_t i) {
        const Job& job = jobs[i];
        crypto::Sha256 sha;
        // Chunks are hashed as they arrive, so memory use here does not grow with the object.
        auto read = destinations[job.destination].client->get(
            job.file->relative, [&](std::string_view chunk) {
                sha.update(chunk.data(), chunk.size());
                counters.done_bytes += chunk.size();
                return true;
            });
        std::optional<std::string> problem;
        if (!read) {
            // A failed download is reported as such and its partial hash is never compared. The
            // local file is read only when it has neither a recorded hash nor bytes in memory.
            problem = read.error().text;
        } else if (auto local = file_sha256(*job.file); !local) {
            problem = local.error().message;
        } else if (sha.finish_hex() != *local) {
            problem = "its content differs from the mirror folder's";
        }
        ++counters.done_items;
        if (problem) {
            const std::lock_guard guard(lock);
            // The copied job still points to its `LocalFile`, which must outlive the returned
            // list.
            damaged.emplace_back(job, std::move(*problem));
        }
    });
    return damaged;
}

// Counts per job, not per file: a 10 MB file going to three destinations adds 30 MB.
std::uint64_t bytes_of(const std::vector<Job>& jobs)
{
    std::uint64_t total = 0;
    for (const Job& job : jobs) {
        total += job.file->size;
    }
    return total;
}

std::string cache_control(std::string_view relative, std::optional<std::uint64_t> manifest_max_age)
{
    // An age of 0 is still a set value and gives "public, max-age=0"; only an unset one gives
    // "no-cache".
    if (is_manifest(relative) || is_index(relative)) {
        return manifest_max_age ? fmt::format("public, max-age={}", *manifest_max_age)
                                : std::string("no-cache");
    }
    // 31536000 seconds are 365 days. A new kind of file whose content can change under its name
    // must be caught above, or caches may keep the old copy that long.
    return "public, max-age=31536000, immutable";
}

} // namespace orvane::publish
