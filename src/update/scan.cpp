#include "update/scan.hpp"

#include "base/crypto.hpp"
#include "platform/dirs.hpp"
#include "platform/fs.hpp"
#include "update/manifest_rules.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace orvane {
namespace {

constexpr std::size_t kHashBuffer = 1024 * 1024;

struct Outcome {
    std::size_t index = 0;
    /// The cache entry is still true: same size and time, not verifying. The new map
    /// then takes the cached record as it is.
    bool cached = false;
    /// That record, when `cached`.
    const Known* record = nullptr;
    /// Nothing: missing. Empty: present with the wrong size, not hashed.
    std::optional<std::string> hash;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
};

/// What a worker keeps from file to file.
struct WorkerBuffers {
    std::filesystem::path::string_type relative;
    /// Made when the worker hashes its first file. Freed and allocated again per file,
    /// a 1 MiB block comes back as fresh pages from the system each time; under Wine,
    /// where every read touches each page of the whole block first, that made the
    /// verifying scan take 6.7 times as long as plain reading and hashing.
    std::unique_ptr<std::byte[]> hash;
};

/// Metadata is read relative to the open game folder, which saves walking its path for
/// every file.
Outcome examine(std::size_t index, const FileEntry& entry, const LocalState& cache,
                const platform::Folder& folder, bool verify, WorkerBuffers& buffers)
{
    auto& relative = buffers.relative;
    Outcome outcome{index, false, nullptr, std::nullopt, 0, 0};
    if (!safe_join_into({}, entry.path, relative)) {
        return outcome;
    }
    const auto info = folder.file_info(relative.c_str());
    if (!info || !info->regular) {
        return outcome;
    }
    outcome.size = info->size;
    outcome.mtime = info->mtime_ns;
    if (!verify) {
        // A cached record is trusted also for a file of the wrong size: the file is
        // fetched again all the same, and the hash it keeps lets a patch serve it.
        const auto cached = cache.files.find(entry.path);
        if (cached != cache.files.end() && cached->second.size == info->size &&
            cached->second.mtime == info->mtime_ns) {
            outcome.cached = true;
            outcome.record = &cached->second;
            return outcome;
        }
        if (info->size != entry.size) {
            outcome.hash.emplace();
            return outcome;
        }
    }
    // Verifying hashes a file of the wrong size too, for the same reason.
    // Opened relative to the game folder too; a file that cannot be read counts as
    // missing, as one that cannot be opened does.
    if (auto file = folder.open_file(relative.c_str())) {
        if (!buffers.hash) {
            // Left uninitialised: it is only ever written by reads.
            buffers.hash.reset(new std::byte[kHashBuffer]);
        }
        if (auto hash = hash_file(*file, std::span<std::byte>(buffers.hash.get(), kHashBuffer))) {
            outcome.hash = std::move(*hash);
        }
    }
    return outcome;
}

} // namespace

unsigned scan_worker_count(unsigned processors) noexcept
{
    if (processors == 0) {
        return 4;
    }
    return processors > 8 ? 8 : processors;
}

SysResult<std::string> hash_file(const std::filesystem::path& path)
{
    auto file = platform::File::open(path, platform::File::Mode::read);
    if (!file) {
        return tl::unexpected(file.error());
    }
    return hash_file(*file);
}

SysResult<std::string> hash_file(platform::File& file)
{
    // Left uninitialised: it is only ever written by reads.
    const std::unique_ptr<std::byte[]> buffer(new std::byte[kHashBuffer]);
    return hash_file(file, std::span<std::byte>(buffer.get(), kHashBuffer));
}

SysResult<std::string> hash_file(platform::File& file, std::span<std::byte> buffer)
{
    crypto::Sha256 digest;
    for (;;) {
        auto n = file.read(buffer);
        if (!n) {
            return tl::unexpected(n.error());
        }
        if (*n == 0) {
            break;
        }
        digest.update(buffer.data(), *n);
    }
    return digest.finish_hex();
}

Result<ScanResult> scan_files(const std::vector<FileEntry>& files, LocalState state,
                              const std::filesystem::path& game_dir, bool verify,
                              ProgressState& progress)
{
    return scan_files(files, std::move(state), game_dir, verify, progress,
                      platform::logical_processor_count());
}

Result<ScanResult> scan_files(const std::vector<FileEntry>& files, LocalState state,
                              const std::filesystem::path& game_dir, bool verify,
                              ProgressState& progress, unsigned processors)
{
    const std::size_t n = files.size();
    progress.total_files = n;
    progress.done_files = 0;
    progress.done_bytes = 0;
    progress.total_bytes = 0;

    std::vector<Outcome> outcomes;
    outcomes.reserve(n);
    std::mutex outcomes_mutex;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex fault_mutex;
    std::optional<std::string> fault;

    const auto record_fault = [&](std::string what) {
        std::lock_guard lock(fault_mutex);
        if (!fault) {
            fault = std::move(what);
        }
        stop = true;
    };

    // Without the game folder every file is simply missing.
    const auto folder = platform::Folder::open(game_dir);

    const auto worker = [&] {
        try {
            WorkerBuffers buffers;
            while (!stop.load(std::memory_order_relaxed)) {
                const std::size_t i = next.fetch_add(1);
                if (i >= n) {
                    return;
                }
                if (detail::scan_before_examine != nullptr) {
                    detail::scan_before_examine(i);
                }
                Outcome outcome = folder ? examine(i, files[i], state, *folder, verify, buffers)
                                         : Outcome{i, false, nullptr, std::nullopt, 0, 0};
                progress.done_files.fetch_add(1);
                std::lock_guard lock(outcomes_mutex);
                outcomes.push_back(std::move(outcome));
            }
        } catch (const std::exception& e) {
            record_fault(e.what());
        } catch (...) {
            record_fault("unknown failure in a scan worker");
        }
    };

    {
        std::vector<std::jthread> workers;
        const unsigned count = scan_worker_count(processors);
        workers.reserve(count);
        try {
            for (unsigned w = 0; w < count; ++w) {
                workers.emplace_back(worker);
            }
        } catch (const std::system_error& e) {
            record_fault(std::string("cannot start a scan worker: ") + e.what());
        }
    } // the workers are joined here

    if (fault) {
        return tl::unexpected(UpdateError::invalid(std::move(*fault)));
    }
    if (outcomes.size() != n) {
        return tl::unexpected(UpdateError::invalid("the scan lost track of some files"));
    }

    ScanResult result;
    // The usual run: every file as its cached record says, and no record beyond them.
    // The map is then already the one to keep; only the records that do not match the
    // manifest are fetched.
    if (state.files.size() == n &&
        std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.cached; })) {
        for (const Outcome& outcome : outcomes) {
            const FileEntry& entry = files[outcome.index];
            if (outcome.record->sha256 != entry.sha256 || outcome.record->size != entry.size) {
                result.fetch.push_back(entry);
            }
        }
        result.same_files = true;
        result.state = std::move(state);
        return result;
    }
    std::unordered_map<std::string, Known> map;
    map.reserve(n);
    // Every record of the new map is taken from the old one or compared with it; what
    // the old map still holds at the end is dropped.
    bool same_files = true;
    for (Outcome& outcome : outcomes) {
        const FileEntry& entry = files[outcome.index];
        if (outcome.cached) {
            // The cached record is exactly what would be written: move its node over.
            auto node = state.files.extract(entry.path);
            const bool up_to_date =
                node.mapped().sha256 == entry.sha256 && node.mapped().size == entry.size;
            map.insert(std::move(node));
            if (up_to_date) {
                continue;
            }
            result.fetch.push_back(entry);
            continue;
        }
        if (outcome.hash) {
            const bool up_to_date = *outcome.hash == entry.sha256;
            Known known{outcome.size, outcome.mtime, std::move(*outcome.hash)};
            if (auto old = state.files.extract(entry.path); old.empty() || old.mapped() != known) {
                same_files = false;
            }
            map.emplace(entry.path, std::move(known));
            if (up_to_date) {
                continue;
            }
        }
        result.fetch.push_back(entry);
    }
    result.same_files = same_files && state.files.empty();
    result.unlisted = std::exchange(state.files, std::move(map));
    result.state = std::move(state);
    return result;
}

} // namespace orvane
