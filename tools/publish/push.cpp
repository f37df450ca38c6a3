#include "push.hpp"

#include "base/crypto.hpp"
#include "deltas.hpp"
#include "layout.hpp"
#include "parallel.hpp"
#include "platform/fs.hpp"
#include "progress.hpp"
#include "update/scan.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;

using Headers = std::vector<std::pair<std::string, std::string>>;

/// A file of the mirror folder that goes up.
struct LocalFile {
    /// "objects/ab/abcd…", relative to the mirror and to the destination's prefix.
    std::string relative;
    fs::path path;
    std::uint64_t size = 0;
    /// The SHA-256 of the file's bytes when its name already says it (uncompressed objects).
    std::string sha256{};
};

/// One upload: a file to one destination.
struct Job {
    std::size_t destination;
    const LocalFile* file;
};

bool is_manifest(std::string_view relative)
{
    return relative == kManifestName || relative == kNextManifestName;
}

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

/// SHA-256 of `length` bytes of a file from `offset`, in hex.
Outcome<std::string> hash_range(const fs::path& path, std::uint64_t offset, std::uint64_t length)
{
    std::ifstream in(path, std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(offset))) {
        return fail("cannot read " + path.string());
    }
    crypto::Sha256 sha;
    std::vector<char> buffer(1 << 20);
    while (length > 0) {
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(buffer.size(), length));
        if (!in.read(buffer.data(), n)) {
            return fail("cannot read " + path.string());
        }
        sha.update(buffer.data(), static_cast<std::size_t>(n));
        length -= static_cast<std::uint64_t>(n);
    }
    return sha.finish_hex();
}

Outcome<std::string> file_sha256(const LocalFile& file)
{
    if (!file.sha256.empty()) {
        return file.sha256;
    }
    return hash_range(file.path, 0, file.size);
}

/// The files the release needs: every object the manifest lists, and every patch and
/// patch index of the folder. A listed object missing from the folder, or of the wrong
/// length, stops the push before anything is sent.
Outcome<std::vector<LocalFile>> release_files(const fs::path& mirror_dir, const Manifest& manifest)
{
    std::vector<LocalFile> files;
    std::map<std::string, std::uint64_t> objects;
    auto add_object = [&](const std::string& sha256, std::uint64_t size,
                          std::optional<std::uint64_t> gz) {
        objects.emplace(object_path(sha256, gz.has_value()), gz.value_or(size));
    };
    for (const FileEntry& entry : manifest.files) {
        add_object(entry.sha256, entry.size, entry.gz);
    }
    if (manifest.launcher) {
        add_object(manifest.launcher->sha256, manifest.launcher->size, manifest.launcher->gz);
    }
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
    for (fs::recursive_directory_iterator it(deltas, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) {
            continue;
        }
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

class Uploader {
public:
    Uploader(const PushOptions& options, PhaseCounters& counters)
        : m_options(options), m_counters(counters)
    {
    }

    /// Uploads the file to one destination; a multipart upload for a large file.
    s3::Result<void> upload(const s3::Client& client, const LocalFile& file) const
    {
        const Headers headers = headers_for(file.relative, m_options.manifest_max_age);
        const s3::SentFn sent = [this](std::int64_t n) {
            m_counters.done_bytes += static_cast<std::uint64_t>(n);
        };
        if (file.size > m_options.multipart_threshold || file.size > kMaxPutSize) {
            return upload_parts(client, file, headers, sent);
        }
        auto sha = file_sha256(file);
        if (!sha) {
            return tl::unexpected(s3::Error{sha.error().message, 0, ""});
        }
        s3::Body body;
        body.file = file.path;
        body.length = file.size;
        return client.put(file.relative, body, headers, *sha, sent);
    }

private:
    s3::Result<void> upload_parts(const s3::Client& client, const LocalFile& file,
                                  const Headers& headers, const s3::SentFn& sent) const
    {
        // More than 10,000 parts is refused: a larger file gets larger parts, in whole MiB.
        std::uint64_t part = std::max(m_options.part_size, kMinPartSize);
        if ((file.size + part - 1) / part > kMaxParts) {
            constexpr std::uint64_t kMiB = 1024 * 1024;
            part = ((file.size + kMaxParts - 1) / kMaxParts + kMiB - 1) / kMiB * kMiB;
        }
        auto id = client.start_multipart(file.relative, headers);
        if (!id) {
            return tl::unexpected(std::move(id.error()));
        }
        std::vector<std::string> etags;
        auto failed = [&](s3::Error error) -> s3::Result<void> {
            // Parts of an unfinished upload are stored, and billed, until it is aborted.
            if (auto aborted = client.abort_multipart(file.relative, *id); !aborted) {
                error.text += fmt::format("; aborting the upload failed too ({}): its parts stay "
                                          "until the bucket's lifecycle rule removes them",
                                          aborted.error().text);
            }
            return tl::unexpected(std::move(error));
        };
        for (std::uint64_t offset = 0; offset < file.size; offset += part) {
            const std::uint64_t length = std::min(part, file.size - offset);
            auto sha = hash_range(file.path, offset, length);
            if (!sha) {
                return failed(s3::Error{sha.error().message, 0, ""});
            }
            s3::Body body;
            body.file = file.path;
            body.offset = offset;
            body.length = length;
            auto etag = client.upload_part(file.relative, *id, static_cast<int>(etags.size() + 1),
                                           body, *sha, sent);
            if (!etag) {
                return failed(std::move(etag.error()));
            }
            etags.push_back(std::move(*etag));
        }
        if (auto done = client.complete_multipart(file.relative, *id, etags); !done) {
            return failed(std::move(done.error()));
        }
        return {};
    }

    const PushOptions& m_options;
    PhaseCounters& m_counters;
};

/// Runs the jobs on the options' workers; the first failure stops the rest.
Outcome<void> run_jobs(const std::vector<Job>& jobs,
                       const std::vector<OpenDestination>& destinations, const Uploader& uploader,
                       unsigned parallel, PhaseCounters& counters)
{
    std::mutex lock;
    std::optional<std::string> first_failure;
    std::atomic<bool> stop{false};
    parallel_for(jobs.size(), parallel, [&](std::size_t i) {
        if (stop) {
            return;
        }
        const Job& job = jobs[i];
        auto done = uploader.upload(*destinations[job.destination].client, *job.file);
        ++counters.done_items;
        if (!done) {
            const std::lock_guard guard(lock);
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

/// Reads every job's file back from its destination and compares its SHA-256 with the
/// mirror folder's; the jobs that differ, with what was wrong.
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
        auto read = destinations[job.destination].client->get(
            job.file->relative, [&](std::string_view chunk) {
                sha.update(chunk.data(), chunk.size());
                counters.done_bytes += chunk.size();
                return true;
            });
        std::optional<std::string> problem;
        if (!read) {
            problem = read.error().text;
        } else if (auto local = file_sha256(*job.file); !local) {
            problem = local.error().message;
        } else if (sha.finish_hex() != *local) {
            problem = "its content differs from the mirror folder's";
        }
        ++counters.done_items;
        if (problem) {
            const std::lock_guard guard(lock);
            damaged.emplace_back(job, std::move(*problem));
        }
    });
    return damaged;
}

std::uint64_t bytes_of(const std::vector<Job>& jobs)
{
    std::uint64_t total = 0;
    for (const Job& job : jobs) {
        total += job.file->size;
    }
    return total;
}

} // namespace

std::string cache_control(std::string_view relative, std::optional<std::uint64_t> manifest_max_age)
{
    if (is_manifest(relative) || is_index(relative)) {
        return manifest_max_age ? fmt::format("public, max-age={}", *manifest_max_age)
                                : std::string("no-cache");
    }
    return "public, max-age=31536000, immutable";
}

Outcome<std::vector<OpenDestination>> open_destinations(const std::vector<PushDestination>& given,
                                                        const s3::RetryPolicy& retry)
{
    std::vector<OpenDestination> open;
    for (const PushDestination& destination : given) {
        auto location = s3::parse_location(destination.text);
        if (!location) {
            return fail(location.error());
        }
        auto access = s3::resolve_access(*location, destination.access, s3::process_environment());
        if (!access) {
            return fail(fmt::format("{}: {}", destination.text, access.error()));
        }
        auto client = s3::Client::create(*location, std::move(*access), retry);
        if (!client) {
            return fail(client.error());
        }
        open.push_back({destination.text, std::move(*client)});
    }
    for (const OpenDestination& destination : open) {
        if (auto probe = destination.client->probe(); !probe) {
            return fail(fmt::format("{}: {}", destination.text, probe.error().text));
        }
    }
    return open;
}

Outcome<PushSummary> push(const PushOptions& options)
{
    const fs::path manifest_path = options.mirror_dir / std::string(kManifestName);
    auto envelope = platform::read_file(manifest_path);
    if (!envelope) {
        return fail(fmt::format("{} holds no release ({}): run release first",
                                options.mirror_dir.string(),
                                describe("read", manifest_path, envelope.error())));
    }
    auto manifest = decode_manifest(*envelope, options.key);
    if (!manifest) {
        return fail(fmt::format("{}: {}; nothing was uploaded", manifest_path.string(),
                                manifest.error().detail()));
    }
    auto files = release_files(options.mirror_dir, *manifest);
    if (!files) {
        return tl::unexpected(std::move(files.error()));
    }
    // The announced next release goes up with it, its objects before any manifest.
    const fs::path next_path = options.mirror_dir / std::string(kNextManifestName);
    std::optional<std::string> next_envelope;
    std::optional<std::string> next_index;
    if (auto bytes = platform::read_file(next_path)) {
        auto next = decode_manifest(*bytes, options.key);
        if (!next) {
            return fail(fmt::format("{}: {}; nothing was uploaded", next_path.string(),
                                    next.error().detail()));
        }
        auto more = release_files(options.mirror_dir, *next);
        if (!more) {
            return tl::unexpected(std::move(more.error()));
        }
        std::set<std::string> have;
        for (const LocalFile& file : *files) {
            have.insert(file.relative);
        }
        for (LocalFile& file : *more) {
            if (have.insert(file.relative).second) {
                files->push_back(std::move(file));
            }
        }
        next_index = delta_index_path(next->serial);
        next_envelope = std::move(*bytes);
    } else if (!platform::is_missing(bytes.error().number)) {
        return fail(describe("read", next_path, bytes.error()) + "; nothing was uploaded");
    }
    auto destinations = open_destinations(options.destinations, options.retry);
    if (!destinations) {
        return tl::unexpected(std::move(destinations.error()));
    }

    PushSummary summary;
    summary.serial = manifest->serial;
    summary.needed = files->size() + 1;
    for (const OpenDestination& d : *destinations) {
        summary.urls.push_back(d.client->base_url());
    }

    // What each destination already holds, from a few listings rather than a HEAD per file.
    auto listed = [&](std::size_t d) -> Outcome<std::map<std::string, std::uint64_t>> {
        std::map<std::string, std::uint64_t> present;
        for (const char* folder : {"objects/", "deltas/"}) {
            auto list = (*destinations)[d].client->list(folder);
            if (!list) {
                return fail(list.error().text);
            }
            for (s3::Listed& item : *list) {
                present.emplace(std::move(item.key), item.size);
            }
        }
        return present;
    };

    const std::string current_index = delta_index_path(manifest->serial);
    // The releases' own indexes are always sent (a release may publish them again); an
    // older release's index is sent like any other file, when it is missing.
    const auto own_index = [&](const std::string& relative) {
        return relative == current_index || (next_index && relative == *next_index);
    };
    std::vector<Job> content;
    std::vector<Job> indexes;
    for (std::size_t d = 0; d < destinations->size(); ++d) {
        auto present = listed(d);
        if (!present) {
            return tl::unexpected(std::move(present.error()));
        }
        for (const LocalFile& file : *files) {
            if (own_index(file.relative)) {
                indexes.push_back({d, &file});
                continue;
            }
            auto it = present->find(file.relative);
            if (it != present->end() && it->second == file.size) {
                ++summary.present;
                continue;
            }
            content.push_back({d, &file});
        }
    }
    // The largest first, so that one big file does not start last and finish alone.
    std::stable_sort(content.begin(), content.end(),
                     [](const Job& a, const Job& b) { return a.file->size > b.file->size; });

    PhaseCounters counters;
    const Uploader uploader(options, counters);
    {
        ProgressBar bar("uploading", "files", content.size(), bytes_of(content), counters);
        if (auto done = run_jobs(content, *destinations, uploader, options.parallel, counters);
            !done) {
            return fail(done.error().message +
                        "\nmanifest.json was not uploaded: every destination "
                        "still serves its previous release");
        }
    }
    summary.uploaded += content.size();
    summary.uploaded_bytes += bytes_of(content);

    // Confirmed by what the store lists, not by what it answered: every needed file, at
    // its length, on every destination.
    for (std::size_t d = 0; d < destinations->size(); ++d) {
        auto present = listed(d);
        if (!present) {
            return tl::unexpected(std::move(present.error()));
        }
        for (const LocalFile& file : *files) {
            if (own_index(file.relative)) {
                continue;
            }
            auto it = present->find(file.relative);
            if (it == present->end() || it->second != file.size) {
                return fail(fmt::format(
                    "{}: {} is {} after its upload; manifest.json was not uploaded",
                    (*destinations)[d].text, file.relative,
                    it == present->end() ? std::string("not listed")
                                         : fmt::format("{} bytes, not {}", it->second, file.size)));
            }
        }
    }

    if (options.verify_remote) {
        std::vector<Job> all;
        for (std::size_t d = 0; d < destinations->size(); ++d) {
            for (const LocalFile& file : *files) {
                if (!own_index(file.relative)) {
                    all.push_back({d, &file});
                }
            }
        }
        auto damaged = read_back(all, *destinations, options.parallel);
        if (!damaged.empty()) {
            // A file the store holds with the right length and the wrong bytes is sent
            // again, once, and read back again.
            std::vector<Job> again;
            for (const auto& [job, problem] : damaged) {
                again.push_back(job);
                summary.repaired.push_back(fmt::format("{}: {}: {}; sent again",
                                                       (*destinations)[job.destination].text,
                                                       job.file->relative, problem));
            }
            std::sort(summary.repaired.begin(), summary.repaired.end());
            if (auto done = run_jobs(again, *destinations, uploader, options.parallel, counters);
                !done) {
                return fail(done.error().message + "\nmanifest.json was not uploaded");
            }
            summary.uploaded += again.size();
            summary.uploaded_bytes += bytes_of(again);
            damaged = read_back(again, *destinations, options.parallel);
        }
        if (!damaged.empty()) {
            std::vector<std::string> problems;
            for (const auto& [job, problem] : damaged) {
                problems.push_back(fmt::format("{}: {}: {}", (*destinations)[job.destination].text,
                                               job.file->relative, problem));
            }
            std::sort(problems.begin(), problems.end());
            std::string message = "files stay damaged after being sent again; manifest.json was "
                                  "not uploaded:";
            for (const std::string& p : problems) {
                message += "\n  " + p;
            }
            return fail(message);
        }
        summary.verified = all.size();
    }

    if (auto done = run_jobs(indexes, *destinations, uploader, options.parallel, counters); !done) {
        return fail(done.error().message + "\nmanifest.json was not uploaded");
    }
    summary.uploaded += indexes.size();
    summary.uploaded_bytes += bytes_of(indexes);

    // One file on every destination.
    const auto upload_everywhere = [&](const LocalFile& file) -> Outcome<void> {
        std::vector<Job> jobs;
        for (std::size_t d = 0; d < destinations->size(); ++d) {
            jobs.push_back({d, &file});
        }
        if (auto done = run_jobs(jobs, *destinations, uploader, options.parallel, counters); !done) {
            return tl::unexpected(std::move(done.error()));
        }
        summary.uploaded += jobs.size();
        summary.uploaded_bytes += file.size * jobs.size();
        return {};
    };

    // Last of all, the manifest.
    const LocalFile manifest_file{std::string(kManifestName), manifest_path, envelope->size()};
    if (auto done = upload_everywhere(manifest_file); !done) {
        return fail(done.error().message);
    }

    // Then the next release's announcement; one that is no longer announced here (made
    // current, or withdrawn) goes only now that manifest.json is in place.
    if (next_envelope) {
        const LocalFile next_file{std::string(kNextManifestName), next_path, next_envelope->size()};
        if (auto done = upload_everywhere(next_file); !done) {
            return fail(done.error().message);
        }
    } else {
        // One listing tells whether there is anything to delete.
        for (const OpenDestination& destination : *destinations) {
            auto listed = destination.client->list(kNextManifestName);
            if (!listed) {
                return fail(fmt::format("{}: {}", destination.text, listed.error().text));
            }
            const bool announced = std::any_of(listed->begin(), listed->end(), [](const s3::Listed& item) {
                return item.key == kNextManifestName;
            });
            if (!announced) {
                continue;
            }
            if (auto removed = destination.client->remove(kNextManifestName); !removed) {
                return fail(fmt::format("{}: {}", destination.text, removed.error().text));
            }
        }
    }
    return summary;
}

} // namespace orvane::publish
