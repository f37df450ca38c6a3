// Sending mirror files to S3 destinations: one file to one destination (in parts when
// large), many such jobs on workers, and reading files back to compare their hashes.
#pragma once

#include "failure.hpp"
#include "progress.hpp"
#include "push.hpp"
#include "s3_client.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orvane::publish {

/// A file of the mirror folder that goes up.
struct LocalFile {
    /// "objects/ab/abcd…", relative to the mirror and to the destination's prefix.
    std::string relative;
    std::filesystem::path path;
    std::uint64_t size = 0;
    /// The SHA-256 the file's bytes must have: what its name says (uncompressed objects)
    /// or what push found when it checked them. The store refuses other bytes under it.
    std::string sha256{};
    /// The bytes to send, when push read and verified them at its start (the manifests
    /// and the patch indexes): then the file is not read again.
    const std::string* bytes = nullptr;
};

/// One upload: a file to one destination.
struct Job {
    std::size_t destination;
    const LocalFile* file;
};

/// Uploads files with the headers, part sizes and progress counters of one push.
class Uploader {
public:
    Uploader(const PushOptions& options, PhaseCounters& counters)
        : m_options(options), m_counters(counters)
    {
    }

    /// Uploads the file to one destination; a multipart upload for a large file.
    [[nodiscard]] s3::Result<void> upload(const s3::Client& client, const LocalFile& file) const;

private:
    [[nodiscard]] s3::Result<void> upload_parts(
        const s3::Client& client, const LocalFile& file,
        const std::vector<std::pair<std::string, std::string>>& headers,
        const s3::SentFn& sent) const;

    const PushOptions& m_options;
    PhaseCounters& m_counters;
};

/// Runs the jobs on the options' workers; the first failure stops the rest.
[[nodiscard]] Outcome<void> run_jobs(const std::vector<Job>& jobs,
                                     const std::vector<OpenDestination>& destinations,
                                     const Uploader& uploader, unsigned parallel,
                                     PhaseCounters& counters);

/// Reads every job's file back from its destination and compares its SHA-256 with the
/// mirror folder's; the jobs that differ, with what was wrong.
[[nodiscard]] std::vector<std::pair<Job, std::string>>
read_back(const std::vector<Job>& jobs, const std::vector<OpenDestination>& destinations,
          unsigned parallel);

/// The bytes of the jobs' files, together.
[[nodiscard]] std::uint64_t bytes_of(const std::vector<Job>& jobs);

} // namespace orvane::publish
