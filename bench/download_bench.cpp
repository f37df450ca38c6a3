// The download phase against `curl --parallel --parallel-max 6`, both fetching every
// object of a ~1 GiB release from a local nginx into an empty folder: once with plain
// objects, once with gzip objects. curl only writes the bytes to disk; the download
// phase also verifies each object, places it at its path and flushes it to the device.
// Each side is a whole process; rounds are interleaved and medians reported.
//
//   bench_download [--rounds N] [DATA]      DATA defaults to build/bench-data
//   bench_download --serve SECONDS [DATA]    only serve the release (for profiling by hand)
//   bench_download --fetch URL MIRROR GAME  one download phase into GAME (the measured child)
#include "release.hpp"
#include "support.hpp"

#include "base/http.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <unistd.h>

namespace {

using namespace bench;

/// The child: decodes the mirror's manifest from disk and runs the download phase for
/// every file into the empty `game` folder.
int fetch(const std::string& url, const fs::path& mirror, const fs::path& game)
{
    std::ifstream in(mirror / "manifest.json", std::ios::binary);
    const std::string envelope{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
    auto manifest = orvane::decode_manifest(envelope, release_key());
    if (!manifest) {
        fmt::print(stderr, "manifest: {}\n", manifest.error().detail());
        return 1;
    }
    auto client = orvane::http::Client::create();
    if (!client) {
        fmt::print(stderr, "client: {}\n", client.error().text);
        return 1;
    }
    orvane::ProgressState progress;
    orvane::LocalState state;
    const auto start = Clock::now();
    auto done = orvane::download_pool(game, manifest->files, {url}, **client, progress, state);
    const double seconds = seconds_since(start);
    if (!done) {
        fmt::print(stderr, "download: {}\n", done.error().detail());
        return 1;
    }
    if (state.files.size() != manifest->files.size()) {
        fmt::print(stderr, "placed {} of {}\n", state.files.size(), manifest->files.size());
        return 1;
    }
    fmt::print("{:.4f} {}\n", seconds, vm_hwm_kib());
    return 0;
}

struct Samples {
    std::vector<double> wall, cpu, peak_mib, inner;
};

std::string self_path()
{
    return fs::read_symlink("/proc/self/exe").string();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string_view(argv[1]) == "--fetch") {
        return fetch(argv[2], argv[3], argv[4]);
    }
    int rounds = 4;
    int serve = 0;
    fs::path data = "build/bench-data";
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::string_view(argv[i]) == "--serve" && i + 1 < argc) {
            serve = std::clamp(std::atoi(argv[++i]), 1, 3600);
        } else {
            data = argv[i];
        }
    }
    data = fs::absolute(data);
    make_big_release(data);

    const fs::path work = data / (serve > 0 ? "work-serve" : "work-download");
    wipe(work);
    Nginx nginx(data / "release", work / "nginx");
    if (serve > 0) {
        fmt::print("serving {} and {} for {} s; public key {}\n", nginx.url("/big"),
                   nginx.url("/big-gz"), serve, release_key_hex());
        std::fflush(stdout);
        ::sleep(static_cast<unsigned>(serve));
        return 0;
    }
    wait_after_clean_up(data);
    const std::string before = machine_line();

    struct Variant {
        std::string name;
        fs::path mirror;
        std::string url;
    };
    const Variant variants[] = {
        {"plain", data / "release/big", nginx.url("/big")},
        {"gzip", data / "release/big-gz", nginx.url("/big-gz")},
    };
    std::uint64_t bytes[2] = {};
    for (int v = 0; v < 2; ++v) {
        for (const auto& rel : object_paths(variants[v].mirror)) {
            bytes[v] += fs::file_size(variants[v].mirror / rel);
        }
    }

    std::map<std::string, Samples> samples;
    const auto record = [&](const std::string& key, const Run& run, const char* what) {
        if (run.status != 0) {
            fmt::print(stderr, "{} failed (exit {}); see {}\n", what, run.status,
                       (work / "stderr").string());
            std::exit(1);
        }
        Samples& s = samples[key];
        s.wall.push_back(run.wall);
        s.cpu.push_back(run.cpu);
        s.peak_mib.push_back(static_cast<double>(run.peak_kib) / 1024.0);
        if (!run.output.empty()) {
            // Our child reports its own time and exact high-water mark.
            double inner = 0;
            long hwm = 0;
            std::sscanf(run.output.c_str(), "%lf %ld", &inner, &hwm);
            s.inner.push_back(inner);
            s.peak_mib.back() = static_cast<double>(std::max(hwm, run.peak_kib)) / 1024.0;
        }
    };
    // Every run writes into a folder of its own, and nothing is deleted until the end:
    // on ext4 without a journal (this machine's disk) a file created soon after many
    // deletions pays for a scan past the recently freed inodes, and pages just freed
    // are cheaper to reuse than fresh ones; either would favour whoever runs second.
    int run_number = 0;
    const auto fresh = [&](const std::string& name) {
        const fs::path dir = work / "runs" / fmt::format("{:02}-{}", run_number++, name);
        fs::create_directories(dir);
        settle();
        return dir;
    };
    const auto ours = [&](const Variant& v) {
        const fs::path game = fresh("ours-" + v.name);
        record("ours " + v.name,
               run_process({self_path(), "--fetch", v.url, v.mirror.string(), game.string()},
                           work / "stderr"),
               "download phase");
    };
    const auto theirs = [&](const Variant& v) {
        const fs::path out = fresh("curl-" + v.name);
        write_curl_config(work / "curl.config", v.url, v.mirror, out);
        record("curl " + v.name,
               run_process({"curl", "--parallel", "--parallel-max", "6", "--silent", "--show-error",
                            "--fail", "--create-dirs", "--config", (work / "curl.config").string()},
                           work / "stderr"),
               "curl");
        // What making curl's bytes durable costs, for comparison: ours includes it.
        const auto start = Clock::now();
        settle();
        samples["curl " + v.name].inner.push_back(seconds_since(start));
    };

    for (int r = 0; r < rounds; ++r) {
        fmt::print(stderr, "round {}/{}\n", r + 1, rounds);
        for (const Variant& v : variants) {
            // Alternate who goes first, so neither always meets the other's write-back.
            if (r % 2 == 0) {
                ours(v);
                theirs(v);
            } else {
                theirs(v);
                ours(v);
            }
        }
    }
    settle();

    fmt::print(
        "bench_download: download phase vs curl --parallel --parallel-max 6, nginx on 127.0.0.1\n");
    fmt::print("machine: {}\n", before);
    fmt::print("after:   {}\n", machine_line());
    fmt::print(
        "release: 64 x 16 MiB + 2,000 x 1-64 KiB; plain {:.2f} GiB, gzip objects {:.2f} GiB; "
        "{} rounds interleaved, medians\n",
        static_cast<double>(bytes[0]) / (1 << 30), static_cast<double>(bytes[1]) / (1 << 30),
        rounds);
    fmt::print("{:<7} {:>10} {:>10} {:>10} {:>10} {:>8} {:>11} {:>11}\n", "objects", "ours s",
               "curl s", "ratio", "ours MB/s", "ours cpu", "ours peak", "curl peak");
    for (int v = 0; v < 2; ++v) {
        const std::string& name = variants[v].name;
        const Samples& o = samples["ours " + name];
        const Samples& c = samples["curl " + name];
        const double ratio = median(o.wall) / median(c.wall);
        fmt::print(
            "{:<7} {:>10.2f} {:>10.2f} {:>10.2f} {:>10.0f} {:>7.2f}s {:>7.1f} MiB {:>7.1f} MiB\n",
            name, median(o.wall), median(c.wall), ratio,
            static_cast<double>(bytes[v]) / 1e6 / median(o.wall), median(o.cpu),
            *std::max_element(o.peak_mib.begin(), o.peak_mib.end()),
            *std::max_element(c.peak_mib.begin(), c.peak_mib.end()));
        fmt::print(
            "        (download_pool alone {:.2f} s; curl cpu {:.2f} s, then sync {:.2f} s)\n",
            median(o.inner), median(c.cpu), median(c.inner));
    }
    for (const auto& [key, s] : samples) {
        fmt::print("runs, s: {:<11} {}\n", key, samples_text(s.wall));
    }
    const double plain_ratio =
        median(samples["ours plain"].wall) / median(samples["curl plain"].wall);
    double peak = 0;
    for (const char* key : {"ours plain", "ours gzip"}) {
        for (double p : samples[key].peak_mib) {
            peak = std::max(peak, p);
        }
    }
    print_goal("download phase of plain objects against curl --parallel", plain_ratio, 1.25);
    print_goal("download phase peak memory (VmHWM)", peak, 64, true, " MiB");
    clean_up(data, work / "runs");
    return 0;
}
