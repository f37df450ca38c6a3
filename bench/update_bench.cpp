// The update run as a whole process (`orvane-sync`), against the reference tools, with
// the releases served by a local nginx:
//   (a) a fresh install of the ~1 GiB release into an empty folder, against a reference
//       giving the same guarantees one step after the other: `curl --parallel
//       --parallel-max 6` fetching the same objects, then `openssl dgst -sha256` over
//       every file on every core, then `sync` (the install's files on the disk); bare
//       `curl --parallel` is reported too, for the record;
//   (b) a run that finds nothing to do over an installed release of 50,000 files,
//       against `find DIR -printf '%s %T@\n'` over the same folder; process start
//       included on both sides;
//   (c) the update from a small release to the ~1 GiB one on its day, its files fetched
//       ahead the day before (`--predownload` while the small one was current), against
//       the same update straight from the mirror.
// Rounds are interleaved and medians reported.
//
//   bench_update [--rounds-install N] [--rounds-rerun N] [--install-only | --ahead-only] [DATA]
//   DATA: build/bench-data; --install-only runs (a) alone, --ahead-only (c) alone.
#include "release.hpp"
#include "support.hpp"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <stdexcept>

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

/// Two mirrors for (c), beside `big` and sharing its objects through a link: "ahead",
/// where a small release (one of big's files) is current and big is announced as the
/// next release, and "day", where big is current.
void make_day_mirrors(const fs::path& release_dir)
{
    const fs::path big = release_dir / "big";
    std::string payload = release_payload(big);
    const std::string serial_one = R"("serial":1,)";
    const auto at = payload.find(serial_one);
    if (at == std::string::npos) {
        throw std::runtime_error("no serial 1 in the big release");
    }
    payload.replace(at, serial_one.size(), R"("serial":2,)");
    // The small release: the first file of big under 64 KiB, as the game's only file.
    const std::string size_key = R"("size":)";
    std::string small_entry;
    for (std::size_t from = payload.find(R"({"path":)"); from != std::string::npos;
         from = payload.find(R"({"path":)", from + 1)) {
        const std::size_t end = payload.find('}', from);
        const std::string entry = payload.substr(from, end + 1 - from);
        const std::size_t size_at = entry.find(size_key);
        if (size_at != std::string::npos &&
            std::stoull(entry.substr(size_at + size_key.size())) < 65536) {
            const std::size_t hash_at = entry.find(R"("sha256":)");
            small_entry = R"({"path":"game.exe",)" + entry.substr(hash_at);
            break;
        }
    }
    const std::string small = fmt::format(
        R"({{"schema":2,"serial":1,"client":{{"version":"0.9.0"}},"game_exe":"game.exe","files":[{}]}})",
        small_entry);
    for (const char* name : {"ahead", "day"}) {
        const fs::path dir = release_dir / name;
        wipe(dir);
        fs::create_directories(dir);
        fs::create_directory_symlink(big / "objects", dir / "objects");
    }
    const auto write = [](const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    };
    write(release_dir / "ahead/manifest.json", signed_envelope(small));
    write(release_dir / "ahead/manifest.next.json", signed_envelope(payload));
    write(release_dir / "day/manifest.json", signed_envelope(payload));
}

} // namespace

int main(int argc, char** argv)
{
    int install_rounds = 4;
    int rerun_rounds = 15;
    bool install_only = false;
    bool ahead_only = false;
    fs::path data = "build/bench-data";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--rounds-install" && i + 1 < argc) {
            install_rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--rounds-rerun" && i + 1 < argc) {
            rerun_rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--install-only") {
            install_only = true;
        } else if (arg == "--ahead-only") {
            ahead_only = true;
        } else {
            data = argv[i];
        }
    }
    data = fs::absolute(data);
    make_big_release(data);
    make_day_mirrors(data / "release");
    if (!install_only && !ahead_only) {
        make_many_release(data);
    }

    const fs::path work = data / "work-update";
    wipe(work);
    fs::create_directories(work);
    const fs::path log = work / "stderr";
    Nginx nginx(data / "release", work / "nginx");

    // The installed 50,000 files, made once by orvane-sync itself and kept.
    const fs::path installed = data / "install-many";
    const fs::path installed_stamp = data / "install-many.complete";
    if (!install_only && !ahead_only && !fs::exists(installed_stamp)) {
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
    const auto reference = [&] {
        const fs::path dir = fresh("curl");
        write_curl_config(work / "curl.config", nginx.url("/big"), data / "release/big", dir);
        const Run fetched =
            run_process({"curl", "--parallel", "--parallel-max", "6", "--silent", "--show-error",
                         "--fail", "--create-dirs", "--config", (work / "curl.config").string()},
                        log);
        check(fetched, "curl", log);
        // Every file hashed, on every core: a few files per openssl process so that the
        // 16 MiB objects spread over the cores.
        const Run hashed = run_process({"sh", "-c",
                                        "cd \"$0\" && find . -type f -print0 | xargs -0 -P "
                                        "\"$(nproc)\" -n 4 openssl dgst -sha256 "
                                        "> /dev/null",
                                        dir.string()},
                                       log);
        check(hashed, "openssl dgst", log);
        const Run flushed = run_process({"sync"}, log);
        check(flushed, "sync", log);
        a["curl"].add(fetched);
        a["openssl"].add(hashed);
        a["flush"].add(flushed);
        Run all = fetched;
        for (const Run& step : {hashed, flushed}) {
            all.wall += step.wall;
            all.cpu += step.cpu;
            all.peak_kib = std::max(all.peak_kib, step.peak_kib);
        }
        a["reference"].add(all);
    };
    for (int r = 0; r < (ahead_only ? 0 : install_rounds); ++r) {
        fmt::print(stderr, "fresh install, round {}/{}\n", r + 1, install_rounds);
        // Both sides start from a disk with nothing left to write.
        check(run_process({"sync"}, log), "sync", log);
        if (r % 2 == 0) {
            ours();
            reference();
        } else {
            reference();
            ours();
        }
    }
    clean_up(data, work / "runs");

    // (c) the day's update: from the files fetched ahead, or from the mirror. Both start
    // from the small release installed the day before, with the disk flushed.
    std::map<std::string, Samples> c;
    const auto day_update = [&](bool ahead) {
        const fs::path dir = fresh(ahead ? "ahead" : "mirror");
        auto before_day = sync_command(dir / "game", nginx.url("/ahead"), dir / "data");
        if (ahead) {
            before_day.push_back("--predownload");
        }
        check(run_process(before_day, log), "orvane-sync (the day before)", log);
        check(run_process({"sync"}, log), "sync", log);
        settle();
        const Run run = run_process(sync_command(dir / "game", nginx.url("/day"), dir / "data"), log);
        check(run, "orvane-sync (the day)", log);
        c[ahead ? "ahead" : "mirror"].add(run);
    };
    const int ahead_rounds = install_only ? 0 : install_rounds;
    for (int r = 0; r < ahead_rounds; ++r) {
        fmt::print(stderr, "update on its day, round {}/{}\n", r + 1, ahead_rounds);
        day_update(r % 2 == 0);
        day_update(r % 2 != 0);
    }
    clean_up(data, work / "runs");

    // (b) the no-change run against find over the same folder.
    std::map<std::string, Samples> b;
    const auto rerun = sync_command(installed, nginx.url("/many"), work / "data-many");
    const std::vector<std::string> find = {
        "sh", "-c", "exec find \"$0\" -printf '%s %T@\\n' > /dev/null", installed.string()};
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
    if (!install_only && !ahead_only) {
        check(run_process(rerun, log), "orvane-sync (warm-up)", log);
        check(run_process(find, log), "find (warm-up)", log);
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
    }

    fmt::print("bench_update: orvane-sync as a whole process, nginx on 127.0.0.1\n");
    fmt::print("machine: {}\n", before);
    fmt::print("after:   {}\n", machine_line());
    if (ahead_rounds > 0) {
        fmt::print("(c) update to the {:.2f} GiB release on its day, {} rounds interleaved, medians\n",
                   static_cast<double>(bytes) / (1 << 30), ahead_rounds);
        fmt::print("    {:<26} {:>8.2f} s (cpu {:.2f} s, peak {:.1f} MiB)\n", "fetched ahead",
                   median(c["ahead"].wall), median(c["ahead"].cpu), c["ahead"].peak());
        fmt::print("    {:<26} {:>8.2f} s (cpu {:.2f} s, peak {:.1f} MiB)\n", "from the mirror",
                   median(c["mirror"].wall), median(c["mirror"].cpu), c["mirror"].peak());
        fmt::print("    runs, s: ahead {}; mirror {}\n", samples_text(c["ahead"].wall),
                   samples_text(c["mirror"].wall));
        const double ratio_c = median(c["ahead"].wall) / median(c["mirror"].wall);
        print_goal("update fetched ahead against from the mirror", ratio_c, 0.3);
    }
    if (ahead_only) {
        return 0;
    }
    fmt::print("(a) fresh install of {} objects, {:.2f} GiB, {} rounds interleaved, medians\n",
               objects, static_cast<double>(bytes) / (1 << 30), install_rounds);
    fmt::print("    {:<26} {:>8} {:>8} {:>10}\n", "", "wall s", "cpu s", "peak MiB");
    for (const char* key : {"sync", "curl", "openssl", "flush", "reference"}) {
        const Samples& s = a[key];
        const std::string_view k = key;
        const char* label = k == "sync"      ? "orvane-sync"
                            : k == "curl"    ? "curl --parallel"
                            : k == "openssl" ? "openssl dgst, every core"
                            : k == "flush"   ? "sync (flush)"
                                             : "reference: all three";
        fmt::print("    {:<26} {:>8.2f} {:>8.2f} {:>10.1f}\n", label, median(s.wall), median(s.cpu),
                   s.peak());
    }
    fmt::print("    runs, s: orvane-sync {}; reference {}; curl {}\n", samples_text(a["sync"].wall),
               samples_text(a["reference"].wall), samples_text(a["curl"].wall));
    const double ratio_a = median(a["sync"].wall) / median(a["reference"].wall);
    print_goal("durable fresh install against curl, openssl and sync in turn", ratio_a, 0.6);
    print_goal("fresh install against bare curl --parallel", median(a["sync"].wall) / median(a["curl"].wall),
               1.2);
    if (install_only) {
        return 0;
    }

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
    fmt::print("    heap on THP against find: {:.2f}\n", median(b["sync-thp"].wall) / median(b["find"].wall));
    print_goal("no-change run over 50,000 files against find", ratio_b, 0.8);
    return 0;
}
