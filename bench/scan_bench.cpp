// The file scan against the reference tools, on a generated installation of 50,000
// small files plus four large ones (2 GiB in all), read from the page cache:
//   - ordinary scan (every file a cache hit) against a plain single-threaded stat loop;
//   - verifying scan against `sha256sum` over the same files (a whole process), and
//     against the machine's limit: cores x single-core SHA-256 speed, measured here;
//   - the verifying scan's peak memory.
// On Windows the stat loop reads each file's attributes by path instead, and the
// sha256sum row is shown as not measured: there is no sha256sum to compare with. There
// the plain Windows programs are measured too: a folder walk that reads entries in large
// batches (against the ordinary scan), the same number of threads opening, reading and
// hashing each file with CNG (against the verifying scan), and a loop that opens a
// handle per file for its metadata (what a handle per file costs there).
//
//   bench_scan [DIR]             DIR defaults to build/bench-data/scan; it is made once.
//   bench_scan --ordinary [DIR]  only the ordinary scan, repeated, for profiling.
//   bench_scan --verifying [DIR] only the verifying scan, repeated, for profiling.
#include "base/crypto.hpp"
#include "goal.hpp"
#include "platform/dirs.hpp"
#include "process_memory.hpp"
#include "scan_reference.hpp"
#include "update/scan.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kSmallFiles = 50000;
constexpr std::size_t kLargeFiles = 4;
constexpr std::size_t kLargeSize = 512ULL * 1024 * 1024;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class F> double best_of(int runs, F&& f)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

std::vector<std::string> generate(const fs::path& dir)
{
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < kSmallFiles; ++i) {
        paths.push_back(fmt::format("data/d{:03}/f{:05}.bin", i % 500, i));
    }
    for (std::size_t i = 0; i < kLargeFiles; ++i) {
        paths.push_back(fmt::format("packs/large{}.pak", i));
    }
    if (fs::exists(dir / "complete")) {
        return paths;
    }
    std::fprintf(stderr, "generating %s ...\n", dir.string().c_str());
    std::mt19937_64 rng(1);
    std::string block(kLargeSize, '\0');
    for (std::size_t i = 0; i < block.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const fs::path p = dir / paths[i];
        fs::create_directories(p.parent_path());
        const std::size_t size = i < kSmallFiles ? 1024 + rng() % 7168 : kLargeSize;
        const std::size_t offset = i < kSmallFiles ? rng() % (block.size() - size) : 0;
        block[offset] = static_cast<char>(i); // every file differs
        std::ofstream(p, std::ios::binary)
            .write(block.data() + offset, static_cast<std::streamsize>(size));
    }
    std::ofstream(dir / "complete") << "ok\n";
    return paths;
}

} // namespace

int main(int argc, char** argv)
{
    const bool ordinary_only = argc > 1 && std::string_view(argv[1]) == "--ordinary";
    const bool verifying_only = argc > 1 && std::string_view(argv[1]) == "--verifying";
    if (ordinary_only || verifying_only) {
        --argc;
        ++argv;
    }
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path("build/bench-data/scan");
    const auto relative = generate(dir);

    // Hash everything once: the manifest, and a warm page cache.
    std::vector<orvane::FileEntry> files;
    orvane::LocalState cached;
    std::uint64_t total_bytes = 0;
    {
        orvane::ProgressState progress;
        for (const auto& path : relative) {
            files.push_back(orvane::FileEntry{path, std::string(64, '0'), fs::file_size(dir / path),
                                              std::nullopt});
            total_bytes += files.back().size;
        }
        auto first = orvane::scan_files(files, {}, dir, true, progress);
        if (!first) {
            std::fprintf(stderr, "%s\n", first.error().detail().c_str());
            return 1;
        }
        for (auto& entry : files) {
            entry.sha256 = first->state.files.at(entry.path).sha256;
        }
        // The records of what is on disk do not depend on the manifest's hashes: the
        // first scan's state is the cache of the scans below (under Wine a second
        // verifying pass here took minutes).
        cached = std::move(first->state);
    }

    const unsigned cores = orvane::platform::logical_processor_count();
    const unsigned workers = orvane::scan_worker_count(cores);

    if (ordinary_only || verifying_only) {
        for (int round = 0; round < (verifying_only ? 5 : 20); ++round) {
            orvane::ProgressState progress;
            auto copy = cached;
            (void)orvane::scan_files(files, std::move(copy), dir, verifying_only, progress);
        }
        return 0;
    }

    // Ordinary scan against a bare stat loop.
    const double stat_loop = best_of(5, [&] {
        if (orvane::bench::metadata_loop(dir, relative) != total_bytes) {
            std::abort();
        }
    });
    // The plain Windows references, where the system has them.
    const auto walk_run = orvane::bench::directory_walk(dir);
    const double walk = walk_run ? best_of(5, [&] {
        if (walk_run() < total_bytes) {
            std::abort();
        }
    }) : 0.0;
    const auto handle_run = orvane::bench::handle_per_file_loop(dir, relative);
    const double handle_loop = handle_run ? best_of(3, [&] {
        if (handle_run() != total_bytes) {
            std::abort();
        }
    }) : 0.0;
    // The run hands its state to the scan by value; copy it outside the timing.
    std::vector<orvane::LocalState> copies(8, cached);
    const double routine = best_of(5, [&] {
        orvane::ProgressState progress;
        auto result = orvane::scan_files(files, std::move(copies.back()), dir, false, progress);
        copies.pop_back();
        if (!result || !result->fetch.empty()) {
            std::abort();
        }
    });

    // Verifying scan, with its peak memory.
    const bool peak_restarted = orvane::bench::restart_peak_resident();
    const long rss_before = orvane::bench::resident_kib();
    const long peak_before = orvane::bench::peak_resident_kib();
    // The state is handed over by value; each scan takes one of the copies made above.
    const auto verifying_scan = [&](const std::vector<orvane::FileEntry>& listed) {
        return best_of(3, [&] {
            orvane::ProgressState progress;
            auto result = orvane::scan_files(listed, std::move(copies.back()), dir, true, progress);
            copies.pop_back();
            if (!result || !result->fetch.empty()) {
                std::abort();
            }
        });
    };
    const double verifying = verifying_scan(files);
    const long peak = orvane::bench::peak_resident_kib();

    // The same over the large files alone: hashing with nothing of the small files'
    // opening and closing around it.
    std::vector<orvane::FileEntry> large;
    std::uint64_t large_bytes = 0;
    for (const auto& entry : files) {
        if (entry.size >= (64U << 20)) {
            large.push_back(entry);
            large_bytes += entry.size;
        }
    }
    copies.assign(3, cached);
    const double verifying_large = verifying_scan(large);

    const auto plain_run = orvane::bench::plain_hashing(dir, relative, workers);
    const double plain = plain_run ? best_of(3, [&] {
        if (plain_run() != total_bytes) {
            std::abort();
        }
    }) : 0.0;

    // sha256sum over the same files, as one whole process reading a list.
    const auto sha256sum_run = orvane::bench::sha256sum_run(dir, relative);
    const double sha256sum = sha256sum_run ? best_of(2, sha256sum_run) : 0.0;

    // The machine's limit: single-core SHA-256 over memory, times the cores in use.
    std::string buffer(256ULL * 1024 * 1024, 'x');
    const double one_core = best_of(3, [&] { (void)orvane::crypto::sha256_hex(buffer); });
    const double core_speed = static_cast<double>(buffer.size()) / one_core;
    const double limit = static_cast<double>(total_bytes) / (core_speed * std::min(cores, workers));

    fmt::print("machine: {} logical processors, {} scan workers\n", cores, workers);
    fmt::print("files {} ({} small + {} large), {:.2f} GiB\n", files.size(), kSmallFiles,
               kLargeFiles, static_cast<double>(total_bytes) / (1 << 30));
    fmt::print("ordinary scan   {:8.1f} ms   stat loop {:8.1f} ms   ratio {:.2f}\n", routine * 1e3,
               stat_loop * 1e3, routine / stat_loop);
    if (walk_run) {
        fmt::print("ordinary scan   {:8.1f} ms   folder walk {:8.1f} ms   ratio {:.2f}\n",
                   routine * 1e3, walk * 1e3, routine / walk);
    }
    if (handle_run) {
        fmt::print("handle per file {:8.1f} ms   (open, read metadata, close; one thread)   {:.1f} us "
                   "a file, {:.2f}x the stat loop\n",
                   handle_loop * 1e3, handle_loop * 1e6 / static_cast<double>(files.size()),
                   handle_loop / stat_loop);
    }
    if (sha256sum_run) {
        fmt::print(
            "verifying scan  {:8.1f} ms   sha256sum {:8.1f} ms   {:.2f}x faster\n",
            verifying * 1e3, sha256sum * 1e3, sha256sum / verifying);
    } else {
        fmt::print("verifying scan  {:8.1f} ms   sha256sum not measured (no sha256sum here)\n",
                   verifying * 1e3);
    }
    if (plain_run) {
        fmt::print("verifying scan  {:8.1f} ms   ReadFile + CNG ({} threads) {:8.1f} ms   ratio {:.2f}\n",
                   verifying * 1e3, workers, plain * 1e3, verifying / plain);
    }
    fmt::print("machine limit   {:8.1f} ms   (SHA-256 {:.2f} GB/s per core)   ratio {:.2f}\n",
               limit * 1e3, core_speed / 1e9, verifying / limit);
    bench::print_goal("ordinary scan against a stat loop", routine / stat_loop, 1.0);
    if (walk_run) {
        bench::print_goal("ordinary scan against a folder walk", routine / walk, 1.5);
    }
    if (sha256sum_run) {
        bench::print_goal("verifying scan, times faster than sha256sum", sha256sum / verifying, 3, false, "x");
    }
    if (plain_run) {
        bench::print_goal("verifying scan against ReadFile + CNG", verifying / plain, 1.5);
    }
    bench::print_goal("verifying scan against the machine's limit", verifying / limit, 1.3);
    const double large_limit =
        static_cast<double>(large_bytes) / (core_speed * std::min(cores, workers));
    fmt::print("verifying scan of the {} large files ({:.2f} GiB) {:8.1f} ms   machine limit {:8.1f} ms\n",
               large.size(), static_cast<double>(large_bytes) / (1 << 30), verifying_large * 1e3,
               large_limit * 1e3);
    bench::print_goal("verifying scan of large files against the machine's limit",
                      verifying_large / large_limit, 1.1);
    // Where the peak cannot be started over, a peak above the one before the scan was
    // reached during it; otherwise only an upper bound is known.
    const bool exact = peak_restarted || peak > peak_before;
    fmt::print("verifying scan peak memory growth {}{:.1f} MiB ({} workers x 1 MiB buffers + file "
               "map){}\n",
               exact ? "" : "<= ", static_cast<double>(peak - rss_before) / 1024.0, workers,
               exact ? "" : " (upper bound: the peak before the scan was higher)");
    return 0;
}
