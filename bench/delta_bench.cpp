// Updates by patch, as a whole process (`orvane-sync`), from a local nginx:
//   a release of about 1 GiB (64 archives of 16 MiB, 2,000 small files of 1-64 KiB) and
//   a next one in which 8 archives change 1% in scattered 64 KiB blocks plus one 4 KiB
//   insertion each, and 100 small files change, both published by orvane-publish.
// An installation of release 1 is updated to release 2 with the patches and without
// them (the index moved away), and the zstd command-line tool makes its own patches of
// the 8 archives as the reference for the patch sizes.
//
//   bench_delta [--rounds N] [DATA]        DATA: build/bench-data
#include "app/endpoints.hpp"
#include "base/json_read.hpp"
#include "support.hpp"
#include "update/manifest.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace bench;

// The sizes make 64 x 16 MiB = 1 GiB of archives. The report in main spells out "8 archives" and
// "100 small files" as fixed text, so changing these counts or the two selection functions below
// means changing that text too.
constexpr int kArchives = 64;
constexpr std::uint64_t kArchiveSize = 16ULL << 20;
constexpr int kSmallFiles = 2000;

// One SplitMix64 step. The state advances by an odd constant, so it takes all 2^64 values before
// repeating, and a given seed yields the same sequence on each run and machine of the same byte
// order.
std::uint64_t next(std::uint64_t& state)
{
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

/// Deterministic content, about half compressible: each 4 KiB block is either noise or
/// a short pattern repeated, as packed and unpacked parts of game data alternate.
std::string content(std::uint64_t size, std::uint64_t seed)
{
    std::string out(size, '\0');
    // The multiplier is odd, so distinct seeds give distinct starting states. Callers keep their
    // seed ranges apart (1000+, 5000+, 7000+, 9000+, 20000+, 40000+) so that no two pieces of data
    // share a stream by accident.
    std::uint64_t state = seed * 0x2545F4914F6CDD1DULL + 1;
    for (std::uint64_t at = 0; at < size; at += 4096) {
        // The last block may be short: for size 5000 the second block runs from 4096 to 5000, and
        // the copy length below is clamped in the same way so nothing is written past the end of
        // the string.
        const std::uint64_t end = std::min(size, at + 4096);
        if (next(state) % 2 == 0) {
            for (std::uint64_t i = at; i < end; i += 8) {
                const std::uint64_t v = next(state);
                std::memcpy(out.data() + i, &v, std::min<std::uint64_t>(8, end - i));
            }
        } else {
            // A 64-byte pattern divides 4096 evenly, so indexing by i % 64 starts each block at
            // the first byte of its own pattern.
            char pattern[64];
            for (int i = 0; i < 64; i += 8) {
                const std::uint64_t v = next(state);
                std::memcpy(pattern + i, &v, 8);
            }
            for (std::uint64_t i = at; i < end; ++i) {
                out[i] = pattern[i % 64];
            }
        }
    }
    return out;
}

// Opening the stream truncates an existing file in place, so writing to a path that is a hard link
// changes the content under its other names too. make_sources orders its steps around this.
void write_whole(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Reads until end of file instead of asking for the size first, which is what makes it usable for
// /proc files, whose reported size is 0. A file that can't be opened gives an empty string.
std::string read_whole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string archive_name(int i)
{
    return fmt::format("packs/p{:02}.pak", i);
}

// The list comes from a fixed seed, so main can call this again and get the same paths and sizes
// that make_sources wrote. The files spread over 40 folders, 50 in each.
std::vector<std::pair<std::string, std::uint64_t>> small_files()
{
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::uint64_t state = 99;
    for (int i = 0; i < kSmallFiles; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        files.emplace_back(fmt::format("data/d{:02}/f{:04}.bin", i % 40, i),
                           1024 + (state >> 33) % (63 * 1024 + 1));
    }
    return files;
}

// Selects 0, 8, ..., 56, which is 8 of the 64 archives. Generation and the accounting in main both
// depend on this one predicate, so they can't disagree about which files changed.
bool changed_archive(int i)
{
    return i % 8 == 0;
}
// Selects 0, 20, ..., 1980, which is 100 of the 2,000 small files.
bool changed_small(int i)
{
    return i % 20 == 0;
}

/// Release 1 and release 2 as source folders; unchanged files of release 2 are hard
/// links to release 1's.
void make_sources(const fs::path& dir)
{
    // The marker is written last, so an interrupted generation is wiped and started over. It also
    // means that edits to the sizes, seeds or selection functions have no effect on an existing
    // data folder until the marker is removed; the published mirror and the installed copy have
    // markers of their own.
    if (fs::exists(dir / "sources.complete")) {
        return;
    }
    fmt::print(stderr, "generating the two releases under {} ...\n", dir.string());
    wipe(dir / "rel1");
    wipe(dir / "rel2");
    std::vector<std::jthread> workers;
    const unsigned n = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned w = 0; w < n; ++w) {
        workers.emplace_back([&, w] {
            // Worker w takes archives w, w + n, w + 2n and so on, so no two workers touch the same
            // file and no locking is needed. With 8 workers, though, worker 0 gets all the changed
            // archives.
            for (int i = static_cast<int>(w); i < kArchives; i += static_cast<int>(n)) {
                const std::string old = content(kArchiveSize, 1000 + i);
                write_whole(dir / "rel1" / archive_name(i), old);
                if (!changed_archive(i)) {
                    continue;
                }
                // 1% in scattered 64 KiB blocks (three of them), then 4 KiB inserted.
                std::string updated = old;
                std::uint64_t state = 5000 + i;
                for (int b = 0; b < 3; ++b) {
                    // Picks one of 256 aligned slots (16 MiB / 64 KiB), so a replaced block lies
                    // wholly inside the archive and the length stays the same until the insertion.
                    const std::uint64_t at = (next(state) % (kArchiveSize / 65536)) * 65536;
                    updated.replace(at, 65536, content(65536, 7000 + i * 10 + b));
                }
                // The insertion shifts everything after it by 4 KiB, so the update can't be
                // expressed as aligned block replacements alone: a patch has to find the old data
                // at a new offset.
                updated.insert(next(state) % kArchiveSize, content(4096, 9000 + i));
                write_whole(dir / "rel2" / archive_name(i), updated);
            }
        });
    }
    // Destroying the jthreads joins them. This must come before the linking pass: a changed
    // archive not yet written to rel2 would be linked to release 1's file, and the worker's later
    // write would then overwrite release 1 through the link.
    workers.clear();
    const auto smalls = small_files();
    for (int i = 0; i < kSmallFiles; ++i) {
        write_whole(dir / "rel1" / smalls[i].first, content(smalls[i].second, 20000 + i));
        if (changed_small(i)) {
            write_whole(dir / "rel2" / smalls[i].first, content(smalls[i].second, 40000 + i));
        }
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir / "rel1")) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const fs::path target = dir / "rel2" / fs::relative(entry.path(), dir / "rel1");
        // Changed files are already in rel2 by now and are left alone; what is still absent there
        // is unchanged and gets a link. Hard links require both folders to be on one filesystem,
        // which holds as both are under dir.
        if (!fs::exists(target)) {
            fs::create_directories(target.parent_path());
            fs::create_hard_link(entry.path(), target);
        }
    }
    write_whole(dir / "sources.complete", "complete\n");
}

struct Measured {
    double wall = 0;
    /// User and system CPU seconds of the process: steadier than the wall time when
    /// other work shares the cores.
    double cpu = 0;
    // Anonymous memory is the largest of the 5 ms samples, so a shorter spike can be missed. The
    // resident peak comes from the kernel's own high-water mark, so only growth after the last
    // sample escapes it.
    long peak_anon_kib = 0;
    long peak_rss_kib = 0;
    // The exit code, or -1 when the process was ended by a signal. A program that could not be
    // executed shows up as 127.
    int status = -1;
    std::string output;
};

// The key includes its colon. For "VmHWM:\t  5120 kB", atol skips the blanks and stops at the
// unit, giving 5120. An absent key gives 0, which leaves the running maximum untouched; this
// happens once the child is a zombie and its memory lines are gone.
long status_kib(const std::string& status, std::string_view key)
{
    const auto at = status.find(key);
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + key.size());
}

/// Runs `argv` to the end, sampling the child's anonymous resident memory (the heap and
/// stacks, not the file pages it maps) every 5 ms.
Measured measure(const std::vector<std::string>& argv, const fs::path& out_file,
                 const fs::path& err_file)
{
    // The pointers refer into argv's own strings, so argv must stay unchanged until the exec. The
    // array is built before the fork so the child has nothing to allocate.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    Measured m;
    const std::string status_path = fmt::format("/proc/{}/status", pid);
    for (;;) {
        int status = 0;
        struct rusage usage {};
        // WNOHANG returns 0 while the child still runs, which keeps the loop sampling. wait4 is
        // used because it hands back this child's own CPU usage together with its status.
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) {
            m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            const auto seconds = [](const timeval& t) {
                return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
            };
            m.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
            break;
        }
        const std::string text = read_whole(status_path);
        // Between fork and exec the child still carries this program's name and a copy of its
        // memory, which would be counted as the updater's.
        if (text.find("Name:\tbench_delta") == std::string::npos) { // not before the exec
            m.peak_anon_kib = std::max(m.peak_anon_kib, status_kib(text, "RssAnon:"));
            m.peak_rss_kib = std::max(m.peak_rss_kib, status_kib(text, "VmHWM:"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m.wall = seconds_since(start);
    m.output = read_whole(out_file);
    return m;
}

void must(bool ok, const std::string& what)
{
    if (!ok) {
        fmt::print(stderr, "bench_delta: {} failed\n", what);
        std::exit(1);
    }
}

// Returns the raw wait status, not the exit code (an exit code of 1 arrives as 256 on Linux), so
// callers compare it with 0 only.
int sh(const std::string& command)
{
    return std::system(command.c_str());
}

/// done_bytes of the last JSON progress record.
std::uint64_t received_bytes(const std::string& json_lines)
{
    // The key with its quotes and colon is 13 characters long, hence the offset. In
    // `"done_bytes":1048576,` stoull starts at the first digit and stops at the comma. No progress
    // record gives 0.
    const auto last = json_lines.rfind("\"done_bytes\":");
    return last == std::string::npos ? 0 : std::stoull(json_lines.substr(last + 13));
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 2;
    fs::path data = "build/bench-data";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            // At least one round is run, because the medians need a sample; text that isn't a
            // number counts as 0 and so becomes 1.
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            data = argv[i];
        }
    }
    const fs::path dir = fs::absolute(data) / "delta";
    fs::create_directories(dir);
    make_sources(dir);

    const fs::path key = dir / "publisher.key";
    const fs::path mirror = dir / "mirror";
    if (!fs::exists(key)) {
        must(sh(fmt::format("{} keygen {} > /dev/null", ORVANE_PUBLISH, key.string())) == 0,
             "keygen");
    }
    const fs::path pub_file = dir / "publisher.pub";
    must(sh(fmt::format("{} pubkey {} > {}", ORVANE_PUBLISH, key.string(), pub_file.string())) == 0,
         "pubkey");
    // Keeps the 64 characters of the key and drops the line end, as the string is passed on as a
    // command-line argument and parsed again below.
    const std::string pubkey = read_whole(pub_file).substr(0, 64);

    double publish_seconds = 0;
    // Publishing is done once per data folder. The marker holds the seconds that release 2 took,
    // so later runs can report the figure without publishing again.
    if (!fs::exists(dir / "mirror.complete")) {
        wipe(mirror);
        const auto release = [&](const char* from, const char* version) {
            return fmt::format(
                "{} release --key {} --from {} --to {} --client-version {} --game-exe {} > {} 2>&1",
                ORVANE_PUBLISH, key.string(), (dir / from).string(), mirror.string(), version,
                archive_name(1), (dir / "publish.log").string());
        };
        // Both releases go into the same mirror, in this order, and the second replaces
        // manifest.json. Each manifest is therefore saved right after its release, so that the
        // mirror can later be switched between the two by copying one back. Only the second
        // publication is timed.
        must(sh(release("rel1", "1.0.0")) == 0, "publishing release 1");
        fs::copy_file(mirror / "manifest.json", dir / "manifest-1.json",
                      fs::copy_options::overwrite_existing);
        const auto start = Clock::now();
        must(sh(release("rel2", "2.0.0")) == 0, "publishing release 2");
        publish_seconds = seconds_since(start);
        fs::copy_file(mirror / "manifest.json", dir / "manifest-2.json",
                      fs::copy_options::overwrite_existing);
        write_whole(dir / "mirror.complete", fmt::format("{}\n", publish_seconds));
    } else {
        publish_seconds = std::stod(read_whole(dir / "mirror.complete"));
    }
    // nginx's workers run as nobody.
    sh(fmt::format("chmod -R a+rX {}", mirror.string()));

    const fs::path work = dir / "work";
    // Only per-run files live here. The sources, mirror and installed copy are kept outside it so
    // that they survive from one run of the benchmark to the next.
    wipe(work);
    fs::create_directories(work);
    Nginx nginx(mirror, work / "nginx");
    const auto sync = [&](const fs::path& game, const fs::path& data_dir) {
        return std::vector<std::string>{
            ORVANE_SYNC, "--game-dir", game.string(), "--mirror",        nginx.url(""),
            "--pubkey",  pubkey,       "--data-dir",  data_dir.string(), "--json"};
    };

    // The installation of release 1 every measured run starts from.
    const fs::path base = dir / "installed-1";
    if (!fs::exists(dir / "installed-1.complete")) {
        wipe(base);
        // Makes the mirror offer release 1 for the time of the installation, so the base is
        // produced by orvane-sync itself and not by a plain copy of the sources.
        fs::copy_file(dir / "manifest-1.json", mirror / "manifest.json",
                      fs::copy_options::overwrite_existing);
        const Measured m = measure(sync(base, work / "data-base"), work / "out", work / "err");
        must(m.status == 0, "installing release 1");
        write_whole(dir / "installed-1.complete", "complete\n");
    }
    // Done on every run, not only after an installation: an earlier run stopped in between would
    // have left release 1's manifest in the mirror, and there would be nothing to update to.
    fs::copy_file(dir / "manifest-2.json", mirror / "manifest.json",
                  fs::copy_options::overwrite_existing);

    // The reference: the command-line tool's patches of the same archives, and what the
    // changed small files cost as objects.
    auto manifest = orvane::decode_manifest(read_whole(dir / "manifest-2.json"),
                                            *orvane::parse_public_key(pubkey));
    must(manifest.has_value(), "reading manifest 2");
    std::uint64_t cli_patches = 0;
    std::uint64_t small_objects = 0;
    std::uint64_t archive_objects = 0;
    std::set<std::string> changed_paths;
    for (int i = 0; i < kArchives; ++i) {
        if (changed_archive(i)) {
            changed_paths.insert(archive_name(i));
            // One output file is reused for all the archives; -f lets zstd overwrite it, and its
            // size is added before the next pass replaces it.
            const fs::path out = work / "cli.zst";
            must(sh(fmt::format("zstd -q -f --patch-from={} {} -o {}",
                                (dir / "rel1" / archive_name(i)).string(),
                                (dir / "rel2" / archive_name(i)).string(), out.string())) == 0,
                 "zstd --patch-from");
            cli_patches += fs::file_size(out);
        }
    }
    const auto smalls = small_files();
    for (int i = 0; i < kSmallFiles; ++i) {
        if (changed_small(i)) {
            changed_paths.insert(smalls[i].first);
        }
    }
    // Counts what each changed file costs to fetch whole: the gzip object's size where the entry
    // has one, otherwise the file's plain size.
    for (const orvane::FileEntry& entry : manifest->files) {
        if (changed_paths.contains(entry.path)) {
            (entry.path.starts_with("packs/") ? archive_objects : small_objects) +=
                entry.gz ? *entry.gz : entry.size;
        }
    }
    // The extension test leaves out the JSON index that lies in the same tree, so only patch data
    // is compared with the command-line tool's total.
    std::uint64_t our_patches = 0;
    for (const auto& entry : fs::recursive_directory_iterator(mirror / "deltas")) {
        if (entry.is_regular_file() && entry.path().extension() == ".zst") {
            our_patches += entry.file_size();
        }
    }

    // Taken before the measured runs and printed next to a second reading afterwards, so a change
    // in the machine's state during the runs can be seen.
    const std::string before = machine_line();
    std::map<std::string, std::vector<Measured>> runs;
    int number = 0;
    // Each run gets a numbered folder and a data folder of its own, so no state from one update
    // can shorten the next. The copying and the index move happen before measure starts its clock.
    const auto run = [&](const std::string& mode) {
        const fs::path game = work / fmt::format("{:02}-{}", number++, mode);
        // Hard links are safe: the update replaces files by rename, never in place.
        must(sh(fmt::format("cp -al {} {}", base.string(), game.string())) == 0,
             "copying the installation");
        const fs::path index = mirror / "deltas/2.json";
        if (mode == "whole") {
            // Without its index the patches stay in the mirror but can't be looked up, so the
            // update falls back to whole files. The rename works because work and mirror are both
            // under dir.
            fs::rename(index, work / "2.json.off");
        }
        settle();
        Measured m = measure(sync(game, game.string() + "-data"), work / "out", work / "err");
        // The index goes back before the status is checked, since must ends the process on failure
        // and would leave the mirror without it for later runs.
        if (mode == "whole") {
            fs::rename(work / "2.json.off", index);
        }
        must(m.status == 0, "orvane-sync (" + mode + ")");
        runs[mode].push_back(std::move(m));
        wipe(game);
    };
    for (int r = 0; r < rounds; ++r) {
        fmt::print(stderr, "round {}/{}\n", r + 1, rounds);
        // The order alternates so neither mode gains from always running second. Two rounds run as
        // patches, whole, whole, patches.
        if (r % 2 == 0) {
            run("patches");
            run("whole");
        } else {
            run("whole");
            run("patches");
        }
    }

    // The accessor picks one figure from each run of a mode, and each figure gets its own median,
    // so the values in one table row may come from different rounds.
    const auto med = [&](const std::string& mode, auto field) {
        std::vector<double> values;
        for (const Measured& m : runs[mode]) {
            values.push_back(field(m));
        }
        return median(values);
    };
    const auto wall = [](const Measured& m) { return m.wall; };
    const auto anon = [](const Measured& m) {
        return static_cast<double>(m.peak_anon_kib) / 1024.0;
    };
    const auto rss = [](const Measured& m) { return static_cast<double>(m.peak_rss_kib) / 1024.0; };
    const auto bytes = [](const Measured& m) {
        return static_cast<double>(received_bytes(m.output));
    };

    const double with_bytes = med("patches", bytes);
    const double without_bytes = med("whole", bytes);
    // The ideal update: the reference patches for the archives plus the changed small files as
    // whole objects.
    const double reference = static_cast<double>(cli_patches + small_objects);
    // The worst run of either mode, not a median, because a memory limit has to hold every time.
    double max_anon = 0;
    for (const auto& [mode, list] : runs) {
        for (const Measured& m : list) {
            max_anon = std::max(max_anon, anon(m));
        }
    }
    fmt::print("bench_delta: orvane-sync updating release 1 to 2, nginx on 127.0.0.1\n");
    fmt::print("machine: {}\n", before);
    fmt::print("after:   {}\n", machine_line());
    fmt::print("release 2 published (hashing, objects, patches) in {:.1f} s\n", publish_seconds);
    fmt::print(
        "changed: 8 archives ({:.1f} MB as objects), 100 small files ({:.2f} MB as objects)\n",
        static_cast<double>(archive_objects) / 1e6, static_cast<double>(small_objects) / 1e6);
    fmt::print("patches of the 8 archives: orvane-publish {} bytes, zstd --patch-from {} bytes\n",
               our_patches, cli_patches);
    fmt::print("{} rounds interleaved, medians\n", rounds);
    const auto cpu = [](const Measured& m) { return m.cpu; };
    fmt::print("    {:<22} {:>14} {:>8} {:>8} {:>14} {:>10}\n", "", "bytes received", "wall s",
               "CPU s", "peak anon MiB", "peak RSS MiB");
    for (const char* mode : {"patches", "whole"}) {
        fmt::print("    {:<22} {:>14.0f} {:>8.2f} {:>8.2f} {:>14.1f} {:>10.1f}\n",
                   std::string_view(mode) == "patches" ? "with patches" : "without (index removed)",
                   med(mode, bytes), med(mode, wall), med(mode, cpu), med(mode, anon),
                   med(mode, rss));
    }
    std::string samples;
    for (const char* mode : {"patches", "whole"}) {
        samples += fmt::format(" {}:", mode);
        for (const Measured& m : runs[mode]) {
            samples += fmt::format(" {:.2f}", m.wall);
        }
    }
    fmt::print("    runs, s:{}\n", samples);
    const double r1 = with_bytes / reference;
    // The lower bound of 1 avoids a division by zero when no progress record was found.
    const double r2 = without_bytes / std::max(1.0, with_bytes);
    const double r3 = med("patches", wall) / med("whole", wall);
    print_goal("patch bytes against the command-line patches + small objects", r1, 1.1);
    // The one goal where more is better: the ratio must reach 20. For example, 200 MB without
    // patches against 8 MB with them gives 25x and meets it.
    print_goal("bytes without patches against with them", r2, 20, false, "x");
    print_goal("update by patches against by whole files, wall", r3, 1.0);
    print_goal("peak RSS with patches against without", med("patches", rss) / med("whole", rss), 2.0);
    print_goal("peak anonymous memory", max_anon, 64, true, " MiB");
    wipe(work);
    return 0;
}
