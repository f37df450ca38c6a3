#include "update/scan.hpp"

#include "base/crypto.hpp"
#include "platform/dirs.hpp"
#include "platform/fs.hpp"
#include "update/manifest_rules.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace orvane {
namespace {

constexpr std::size_t kHashBuffer = 1024 * 1024;

struct Outcome {
    std::size_t index = 0;
    /// Nothing: missing. Empty: present with the wrong size, not hashed.
    std::optional<std::string> hash;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
    /// Set instead of `hash` when the cache entry was trusted: its record is carried
    /// over into the new map as it is, without copying it.
    const Known* cached = nullptr;
};

Outcome examine(std::size_t index, const FileEntry& entry, const LocalState& cache,
                const std::filesystem::path& game_dir, const platform::Folder* folder, bool verify)
{
    Outcome outcome{index, std::nullopt, 0, 0};
    // The same rule as safe_join; the location itself is built only to hash the file.
    if (!is_safe_manifest_path(entry.path)) {
        return outcome;
    }
    const auto info = folder != nullptr ? folder->file_info(entry.path)
                                        : platform::file_info(*safe_join(game_dir, entry.path));
    if (!info || !info->regular) {
        return outcome;
    }
    outcome.size = info->size;
    outcome.mtime = info->mtime_ns;
    if (info->size != entry.size) {
        outcome.hash.emplace();
        return outcome;
    }
    if (!verify) {
        const auto cached = cache.files.find(entry.path);
        if (cached != cache.files.end() && cached->second.size == info->size &&
            cached->second.mtime == info->mtime_ns) {
            outcome.cached = &cached->second;
            return outcome;
        }
    }
    if (auto hash = hash_file(*safe_join(game_dir, entry.path))) {
        outcome.hash = std::move(*hash);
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
    // One buffer per file, left uninitialised: it is only ever written by reads.
    const std::unique_ptr<std::byte[]> buffer(new std::byte[kHashBuffer]);
    crypto::Sha256 digest;
    for (;;) {
        auto n = file->read(std::span<std::byte>(buffer.get(), kHashBuffer));
        if (!n) {
            return tl::unexpected(n.error());
        }
        if (*n == 0) {
            break;
        }
        digest.update(buffer.get(), *n);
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

    // Each file's metadata is read relative to the open game folder, so that the kernel
    // walks only the manifest path and not the folder's own path every time. Without
    // the folder (it does not exist) every file is missing anyway.
    std::optional<platform::Folder> folder;
    if (auto opened = platform::Folder::open(game_dir)) {
        folder.emplace(std::move(*opened));
    }
    const platform::Folder* const folder_ptr = folder ? &*folder : nullptr;

    const auto worker = [&] {
        try {
            while (!stop.load(std::memory_order_relaxed)) {
                const std::size_t i = next.fetch_add(1);
                if (i >= n) {
                    return;
                }
                if (detail::scan_before_examine != nullptr) {
                    detail::scan_before_examine(i);
                }
                Outcome outcome = examine(i, files[i], state, game_dir, folder_ptr, verify);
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
    std::unordered_map<std::string, Known> map;
    map.reserve(n);
    for (Outcome& outcome : outcomes) {
        const FileEntry& entry = files[outcome.index];
        if (outcome.cached != nullptr) {
            // An unchanged file (the common case): its node moves from the old map to the
            // new one, key and hash included, so a routine scan allocates nothing for it.
            const bool up_to_date = outcome.cached->sha256 == entry.sha256;
            if (auto node = state.files.extract(entry.path); !node.empty()) {
                map.insert(std::move(node));
            } else {
                map.emplace(entry.path, *outcome.cached); // a path listed twice
            }
            if (up_to_date) {
                continue;
            }
        } else if (outcome.hash) {
            const bool up_to_date = *outcome.hash == entry.sha256;
            map.emplace(entry.path, Known{outcome.size, outcome.mtime, std::move(*outcome.hash)});
            if (up_to_date) {
                continue;
            }
        }
        result.fetch.push_back(entry);
    }
    state.files = std::move(map);
    result.state = std::move(state);
    return result;
}

} // namespace orvane
