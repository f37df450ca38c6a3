// The update run as a whole process (`orvane-sync`), against the reference tools, with
// the releases served by a local nginx:
//   (a) a fresh install of the ~1 GiB release into an empty folder, against the naive
//       pair: `curl --parallel --parallel-max 6` fetching the same objects, then
//       `sha256sum` over what it fetched;
//   (b) a run that finds nothing to do over an installed release of 50,000 files,
//       against `find DIR -printf '%s %T@\n'` over the same folder; process start
//       included on both sides.
// Rounds are interleaved and medians reported.
//
//   bench_update [--rounds-install N] [--rounds-rerun N] [DATA]   DATA: build/bench-data
#include "release.hpp"
#include "support.hpp"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <map>

namespace {

using namespace bench;

struct Samples {
    std::vector<double> wall, cpu, peak_mib;
    void add(const Run& run)
    {
        wall.push_back(run.wall);
        cpu.push_back(run.cpu);
        peak_mib.push_back(static_cast<double>(run.peak_kib) / 1024.0);
    }
    double peak() const
    {
        return peak_mib.empty() ? 0 : *std::max_element(peak_mib.begin(), peak_mib.end());
    }
};

void check(const Run& run, const char* what, const fs::path& log)
{
    if (run.status != 0) {
        fmt::print(stderr, "{} failed (exit {}); see {}\n", what, run.status, log.string());
        std::exit(1);
    }
}

std::vector<std::string> sync_command(const fs::path& game, const std::string& mirror,
                                      const fs::path& data_dir)
{
    return {ORVANE_SYNC, "--game-dir",      game.string(), "--mirror",       mirror,
            "--pubkey",  release_key_hex(), "--data-dir",  data_dir.string()};
}

} // namespace

int main(int argc, char** argv)
{
    int install_rounds = 4;
    int rerun_rounds = 15;
    fs::path data = "build/bench-data";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--rounds-install" && i + 1 < argc) {
            install_rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--rounds-rerun" && i + 1 < argc) {
            rerun_rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            data = argv[i];
        }
    }
    data = fs::absolute(data);
    make_big_release(data);
    make_many_release(data);

    const fs::path work = data / "work-update";
    wipe(work);
    fs::create_directories(work);
    const fs::path log = work / "stderr";
    Nginx nginx(data / "release", work / "nginx");

    // The installed 50,000 files, made once by orvane-sync itself and kept.
    const fs::path installed = data / "install-many";
    const fs::path installed_stamp = data / "install-many.complete";
    if (!fs::exists(installed_stamp)) {
        fmt::print(stderr, "installing the 50,000-file release once into {} ...\n",
                   installed.string());
        wipe(installed);
        check(run_process(sync_command(installed, nginx.url("/many"), work / "data-many"), log,
                          std::chrono::seconds(1800)),
              "orvane-sync (first install)", log);
        std::ofstream(installed_stamp) << "complete\n";
    }
    wait_after_clean_up(data);
    const std::string before = machine_line();

    // (a) fresh install against curl + sha256sum, each run in a folder of its own.
    std::map<std::string, Samples> a;
    std::uint64_t bytes = 0;
    std::size_t objects = 0;
    for (const auto& rel : object_paths(data / "release/big")) {
        bytes += fs::file_size(data / "release/big" / rel);
        ++objects;
    }
    int run_number = 0;
    const auto fresh = [&](const std::string& name) {
        const fs::path dir = work / "runs" / fmt::format("{:02}-{}", run_number++, name);
        fs::create_directories(dir);
        settle();
        return dir;
    };
    const auto ours = [&] {
        const fs::path dir = fresh("sync");
        const Run run =
            run_process(sync_command(dir / "game", nginx.url("/big"), dir / "data"), log);
        check(run, "orvane-sync (fresh install)", log);
        a["sync"].add(run);
    };
    const auto pair = [&] {
        const fs::path dir = fresh("curl");
        write_curl_config(work / "curl.config", nginx.url("/big"), data / "release/big", dir);
        const Run fetched =
            run_process({"curl", "--parallel", "--parallel-max", "6", "--silent", "--show-error",
                         "--fail", "--create-dirs", "--config", (work / "curl.config").string()},
                        log);
        check(fetched, "curl", log);
        std::vector<std::string> hash{"sha256sum"};
        for (const auto& rel : object_paths(data / "release/big")) {
            hash.push_back((dir / rel).string());
        }
        const Run hashed = run_process(hash, log);
        check(hashed, "sha256sum", log);
        a["curl"].add(fetched);
        a["sha256sum"].add(hashed);
        Run both = fetched;
        both.wall += hashed.wall;
        both.cpu += hashed.cpu;
        both.peak_kib = std::max(fetched.peak_kib, hashed.peak_kib);
        a["pair"].add(both);
    };
    for (int r = 0; r < install_rounds; ++r) {
        fmt::print(stderr, "fresh install, round {}/{}\n", r + 1, install_rounds);
        if (r % 2 == 0) {
            ours();
            pair();
        } else {
            pair();
            ours();
        }
    }
    clean_up(data, work / "runs");

    // (b) the no-change run against find over the same folder.
    std::map<std::string, Samples> b;
    const auto rerun = sync_command(installed, nginx.url("/many"), work / "data-many");
    const std::vector<std::string> find = {
        "sh", "-c", "exec find \"$0\" -printf '%s %T@\\n' > /dev/null", installed.string()};
    check(run_process(rerun, log), "orvane-sync (warm-up)", log);
    check(run_process(find, log), "find (warm-up)", log);
    const auto measure = [&](const char* key, const std::vector<std::string>& command) {
        const Run run = run_process(command, log);
        check(run, key, log);
        b[key].add(run);
    };
    // For the record only: the same run with glibc's heap on transparent huge pages.
    // On this virtual machine a first touch of a page and a TLB miss cost several times
    // what they cost on hardware, and the run handles ~20 MB of JSON (manifest, state).
    std::vector<std::string> rerun_thp = {"env", "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"};
    rerun_thp.insert(rerun_thp.end(), rerun.begin(), rerun.end());
    for (int r = 0; r < rerun_rounds; ++r) {
        if (r % 2 == 0) {
            measure("sync", rerun);
            measure("find", find);
            measure("sync-thp", rerun_thp);
        } else {
            measure("sync-thp", rerun_thp);
            measure("find", find);
            measure("sync", rerun);
        }
    }

    fmt::print("bench_update: orvane-sync as a whole process, nginx on 127.0.0.1\n");
    fmt::print("machine: {}\n", before);
    fmt::print("after:   {}\n", machine_line());
    fmt::print("(a) fresh install of {} objects, {:.2f} GiB, {} rounds interleaved, medians\n",
               objects, static_cast<double>(bytes) / (1 << 30), install_rounds);
    fmt::print("    {:<26} {:>8} {:>8} {:>10}\n", "", "wall s", "cpu s", "peak MiB");
    for (const char* key : {"sync", "curl", "sha256sum", "pair"}) {
        const Samples& s = a[key];
        const char* label = std::string_view(key) == "sync"   ? "orvane-sync"
                            : std::string_view(key) == "pair" ? "curl + sha256sum"
                                                              : key;
        fmt::print("    {:<26} {:>8.2f} {:>8.2f} {:>10.1f}\n", label, median(s.wall), median(s.cpu),
                   s.peak());
    }
    fmt::print("    runs, s: orvane-sync {}; curl + sha256sum {}\n", samples_text(a["sync"].wall),
               samples_text(a["pair"].wall));
    const double ratio_a = median(a["sync"].wall) / median(a["pair"].wall);
    fmt::print("    goal: faster than curl + sha256sum: ratio {:.2f} {}\n", ratio_a,
               ratio_a < 1.0 ? "MET" : "MISSED");

    fmt::print("(b) no-change run over 50,000 installed files, {} rounds interleaved, medians\n",
               rerun_rounds);
    fmt::print("    {:<26} {:>8.1f} ms (cpu {:.1f} ms, peak {:.1f} MiB)\n", "orvane-sync",
               median(b["sync"].wall) * 1e3, median(b["sync"].cpu) * 1e3, b["sync"].peak());
    fmt::print("    {:<26} {:>8.1f} ms (cpu {:.1f} ms)\n", "find -printf '%s %T@\\n'",
               median(b["find"].wall) * 1e3, median(b["find"].cpu) * 1e3);
    fmt::print("    {:<26} {:>8.1f} ms (cpu {:.1f} ms; for the record, not the product)\n",
               "orvane-sync, heap on THP", median(b["sync-thp"].wall) * 1e3,
               median(b["sync-thp"].cpu) * 1e3);
    fmt::print("    runs, ms: orvane-sync {}\n              find        {}\n",
               samples_text(b["sync"].wall, 1e3, 0), samples_text(b["find"].wall, 1e3, 0));
    const double ratio_b = median(b["sync"].wall) / median(b["find"].wall);
    fmt::print("    goal: within 1.5x of find: ratio {:.2f} {} (heap on THP: {:.2f})\n", ratio_b,
               ratio_b <= 1.5 ? "MET" : "MISSED",
               median(b["sync-thp"].wall) / median(b["find"].wall));
    return 0;
}
