#pragma once
// What the whole-process benchmarks share: a release generator that writes a mirror
// folder (signed manifest plus object store), a local nginx serving it (the runner the
// tests use too), a process runner that measures wall time, CPU time and peak memory,
// and the machine's description for the results table.

#include "app/endpoints.hpp"
#include "goal.hpp"
#include "support/nginx.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvane::test::Nginx;

double seconds_since(Clock::time_point start);
double median(std::vector<double> values);
/// "1.23 1.31 1.40": every sample in the order measured, for the record.
std::string samples_text(const std::vector<double>& values, double scale = 1.0, int decimals = 2);

/// nproc, CPU model and load average, one line.
std::string machine_line();
/// The 1-minute load average.
double load_average();

/// A file of a release to generate.
struct FileSpec {
    std::string path;
    std::uint64_t size = 0;
};

/// A mirror folder holding one release: `manifest.json` and `objects/xx/HASH[.gz]`.
struct Mirror {
    fs::path dir;
    bool gzip = false;
};

/// The key every benchmark release is signed with (fixed seed).
orvane::PublicKey release_key();
std::string release_key_hex();

/// Writes the release `files` into every mirror of `mirrors` (the same content; the
/// gzip mirrors store compressed objects) unless `stamp` already exists. The content
/// is deterministic and about half compressible, like game data with packed and
/// unpacked parts. Uses every core.
void generate_release(const std::vector<FileSpec>& files, const std::vector<Mirror>& mirrors,
                      const fs::path& stamp);

/// The envelope of `payload`, signed with the benchmark key.
std::string signed_envelope(std::string_view payload);

/// The signed payload of a mirror's `manifest.json`, as text.
std::string release_payload(const fs::path& mirror_dir);

/// The object paths of a mirror, relative to it ("objects/ab/ab12...[.gz]"), read back
/// from its manifest.
std::vector<std::string> object_paths(const fs::path& mirror_dir);

/// A curl config file fetching every object of a mirror to `out`/objects/...
void write_curl_config(const fs::path& config, const std::string& base_url,
                       const fs::path& mirror_dir, const fs::path& out);

/// One finished child process.
struct Run {
    double wall = 0;    ///< seconds, fork to exit
    double cpu = 0;     ///< user + system seconds of the child itself
    long peak_kib = 0;  ///< its peak resident set (VmHWM, sampled every 10 ms)
    int status = -1;    ///< exit code, or -1 when killed
    std::string output; ///< what it wrote to stdout
};

/// Runs `argv` to the end with stdin from /dev/null and stderr into `stderr_path`
/// (or /dev/null when empty). Killed after `limit`.
Run run_process(const std::vector<std::string>& argv, const fs::path& stderr_path = {},
                std::chrono::seconds limit = std::chrono::seconds(600));

/// VmHWM in KiB from a /proc/.../status file; 0 when unreadable.
long vm_hwm_kib(const std::string& status_path = "/proc/self/status");

/// Flushes dirty pages so that one measured run does not pay for the previous one's
/// write-back.
void settle();

/// Deletes a folder and its contents, if present.
void wipe(const fs::path& dir);

/// Deletes a benchmark's output at its end and notes the time in `data`/last-cleanup.
void clean_up(const fs::path& data, const fs::path& dir);

/// Waits until a minute has passed since the last `clean_up`: ext4 without a journal
/// (this machine's disk) makes a new file skip every inode freed in the last 60 s
/// (300 s while its table block is unwritten), so creating thousands of files right
/// after deleting thousands costs far more than it would otherwise.
void wait_after_clean_up(const fs::path& data);

} // namespace bench
