/*
 * Builds signed releases for the benchmarks and measures child processes. `generate_release` makes
 * seeded content on several threads, stores it under its hash, then writes the manifests and last
 * the stamp that lets later calls return at once. `object_paths` reads the object names back from
 * a manifest, and `write_curl_config` turns them into downloads. `run_process` samples a child's
 * memory while collecting its output. `clean_up` and `wait_after_clean_up` are linked by a time
 * kept on disk, so the wait also works across separate processes.
 */
#include "support.hpp"

#include "base/crypto.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <rapidjson/document.h>
#include <sodium.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace bench {

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's samples stay in measuring order. An even count averages the
// middle two: 4, 1, 3, 2 gives 2.5. No samples give 0.
double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string samples_text(const std::vector<double>& values, double scale, int decimals)
{
    std::string out;
    for (const double v : values) {
        out += fmt::format("{}{:.{}f}", out.empty() ? "" : " ", v * scale, decimals);
    }
    return out;
}

double load_average()
{
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

std::string machine_line()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string model = "?";
    bool sha_ni = false;
    bool flags_seen = false;
    while (std::getline(cpuinfo, line)) {
        // `rfind` with position 0 tests for a prefix. The file repeats these lines for each
        // logical processor, so only the first of each kind is used.
        if (line.rfind("model name", 0) == 0 && model == "?") {
            model = line.substr(line.find(':') + 2);
        } else if (line.rfind("flags", 0) == 0 && !flags_seen) {
            flags_seen = true;
            // The added space lets the flag match at the end of the line too, and the spaces
            // around it keep longer names from matching.
            sha_ni = (line + ' ').find(" sha_ni ") != std::string::npos;
        }
    }
    // SHA-256 runs several times faster with the SHA extensions; every hashing figure
    // depends on them.
    model += sha_ni ? " (SHA-NI)" : " (no SHA-NI)";
    std::string loads;
    std::getline(std::ifstream("/proc/loadavg"), loads);
    // Cuts at the third space: `0.52 0.58 0.59 1/467 12345` becomes `0.52 0.58 0.59`.
    loads = loads.substr(0, loads.find(' ', loads.find(' ', loads.find(' ') + 1) + 1));
    return fmt::format("{} logical processors, {}, load average {}",
                       std::thread::hardware_concurrency(), model, loads);
}

namespace {

struct Keys {
    orvane::PublicKey pub{};
    unsigned char secret[64]{};
};

const Keys& keys()
{
    // A static local is initialised once, even with several threads calling. The fixed seed gives
    // the same pair in every process, so mirrors kept from an earlier run still match
    // `release_key`.
    static const Keys k = [] {
        if (sodium_init() < 0) {
            throw std::runtime_error("sodium_init");
        }
        Keys out;
        unsigned char seed[32];
        std::memset(seed, 0x5b, sizeof seed);
        crypto_sign_seed_keypair(out.pub.data(), out.secret, seed);
        return out;
    }();
    return k;
}

// Advances `state` and returns a mixed 64-bit value. The same start gives the same sequence, which
// is what makes the generated content repeatable.
std::uint64_t splitmix(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

/// Half random bytes, half repeats of earlier bytes within deflate's window: gzip
/// shrinks it to a little over half.
void fill(std::string& out, std::uint64_t size, std::uint64_t seed)
{
    out.resize(size);
    std::uint64_t state = seed;
    char* p = out.data();
    for (std::uint64_t at = 0; at < size;) {
        // A full block is 2048 random bytes and 2048 repeated ones. A tail of up to 2048 bytes is
        // random only: 5000 bytes end with 904 random ones.
        const std::uint64_t block = std::min<std::uint64_t>(4096, size - at);
        const std::uint64_t random_part = std::min<std::uint64_t>(2048, block);
        for (std::uint64_t i = 0; i < random_part; i += 8) {
            const std::uint64_t v = splitmix(state);
            // The last word may be cut short, so a 13-byte part takes 8 bytes and then 5, and
            // nothing is written past its end.
            std::memcpy(p + at + i, &v, std::min<std::uint64_t>(8, random_part - i));
        }
        const std::uint64_t repeat = block - random_part;
        const std::uint64_t here = at + random_part;
        if (repeat > 0) {
            if (here >= 16384) {
                // `back` is 2048 to 16383 and `repeat` at most 2048, so the source lies wholly in
                // bytes already written. The block at 16384 is the first to copy, with `here` at
                // 18432; the four blocks before it repeat a single byte instead.
                const std::uint64_t back = 2048 + splitmix(state) % (16384 - 2048);
                std::memmove(p + here, p + here - back, repeat);
            } else {
                std::memset(p + here, static_cast<int>(splitmix(state) & 0xff), repeat);
            }
        }
        at += block;
    }
}

std::string gzip(const std::string& data)
{
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // `deflateBound` sized the buffer for the worst case, so one call must finish the stream; any
    // other result is an error.
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void write_whole(const fs::path& path, std::string_view bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// The generator and `object_paths` both take names from here, which keeps written and expected
// paths the same.
std::string object_rel(const std::string& hash, bool gz)
{
    return fmt::format("objects/{}/{}{}", hash.substr(0, 2), hash, gz ? ".gz" : "");
}

// A file that cannot be opened gives an empty string, which `release_payload` then rejects as a
// parse error.
std::string read_whole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

orvane::PublicKey release_key()
{
    return keys().pub;
}

std::string release_key_hex()
{
    return orvane::crypto::to_hex(keys().pub.data(), keys().pub.size());
}

void generate_release(const std::vector<FileSpec>& files, const std::vector<Mirror>& mirrors,
                      const fs::path& stamp)
{
    // Only the stamp's existence is checked: after a change to `files` or `mirrors`, use a new
    // stamp or delete the old one.
    if (fs::exists(stamp)) {
        return;
    }
    fmt::print(stderr, "generating {} files into {} mirror(s) (once; reused afterwards) ...\n",
               files.size(), mirrors.size());
    struct Made {
        std::string hash;
        std::uint64_t gz = 0;
    };
    // Sized before the threads start. Each worker writes only the slot of the index it claimed, so
    // the slots need no lock.
    std::vector<Made> made(files.size());
    std::atomic<std::size_t> next{0};
    std::mutex error_mutex;
    std::string error;
    const auto work = [&] {
        std::string content;
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= files.size()) {
                return;
            }
            try {
                // The seed comes from the index, so files of equal size still differ, and
                // reordering `files` changes their content.
                fill(content, files[i].size, 0x1234567ULL * (i + 1));
                made[i].hash = orvane::crypto::sha256_hex(content);
                std::string packed;
                for (const Mirror& mirror : mirrors) {
                    if (mirror.gzip) {
                        // Compresses at most once per file, however many gzip mirrors there are.
                        // Gzip output is never empty, so an empty `packed` means it is still to be
                        // done.
                        if (packed.empty()) {
                            packed = gzip(content);
                            made[i].gz = packed.size();
                        }
                        write_whole(mirror.dir / object_rel(made[i].hash, true), packed);
                    } else {
                        write_whole(mirror.dir / object_rel(made[i].hash, false), content);
                    }
                }
            } catch (const std::exception& e) {
                // An exception leaving a thread would end the program, so its text is kept and
                // thrown again after the join. The other workers carry on, and a later error
                // replaces an earlier one.
                std::lock_guard lock(error_mutex);
                error = e.what();
                return;
            }
        }
    };
    {
        // `hardware_concurrency` may return 0, hence the minimum of one. Leaving the scope joins
        // the workers, so `made` and `error` can then be read without a lock.
        std::vector<std::jthread> threads;
        for (unsigned t = 0; t < std::max(1U, std::thread::hardware_concurrency()); ++t) {
            threads.emplace_back(work);
        }
    }
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
    for (const Mirror& mirror : mirrors) {
        std::string list;
        for (std::size_t i = 0; i < files.size(); ++i) {
            list += i == 0 ? "[" : ",";
            list += fmt::format(R"({{"path":"{}","sha256":"{}","size":{})", files[i].path,
                                made[i].hash, files[i].size);
            // Closes the entry left open above. In the format, `{}}}` is the value followed by one
            // literal brace, so 120 gives `,"gz":120}`.
            list += mirror.gzip ? fmt::format(R"(,"gz":{}}})", made[i].gz) : "}";
        }
        list += "]";
        // `files` must hold at least one entry, since the first one supplies `game_exe`.
        const std::string payload = fmt::format(
            R"({{"schema":2,"serial":1,"client":{{"version":"1.0.0"}},"game_exe":"{}","files":{}}})",
            files.front().path, list);
        write_whole(mirror.dir / "manifest.json", signed_envelope(payload));
    }
    // Written last: if anything above throws, there is no stamp and the next call generates the
    // release again.
    write_whole(stamp, "complete\n");
}

std::string signed_envelope(std::string_view payload)
{
    unsigned char signature[64];
    // The signature covers the raw payload bytes, not their base64 text, so a reader has to decode
    // before verifying.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                         payload.size(), keys().secret);
    return R"({"payload":")" + orvane::crypto::base64_encode(payload) + R"(","signature":")" +
           orvane::crypto::base64_encode(std::string_view(reinterpret_cast<char*>(signature), 64)) +
           R"("})";
}

std::string release_payload(const fs::path& mirror_dir)
{
    const std::string envelope = read_whole(mirror_dir / "manifest.json");
    rapidjson::Document outer;
    outer.Parse(envelope.data(), envelope.size());
    if (outer.HasParseError() || !outer.HasMember("payload")) {
        throw std::runtime_error("bad envelope in " + mirror_dir.string());
    }
    auto payload = orvane::crypto::base64_decode(
        {outer["payload"].GetString(), outer["payload"].GetStringLength()});
    if (!payload) {
        throw std::runtime_error("bad payload in " + mirror_dir.string());
    }
    return std::move(*payload);
}

std::vector<std::string> object_paths(const fs::path& mirror_dir)
{
    const std::string text = release_payload(mirror_dir);
    const std::string* payload = &text;
    rapidjson::Document doc;
    doc.Parse(payload->data(), payload->size());
    std::vector<std::string> out;
    for (const auto& file : doc["files"].GetArray()) {
        out.push_back(object_rel(file["sha256"].GetString(), file.HasMember("gz")));
    }
    // Files with equal content share one object. `std::unique` removes only neighbouring
    // duplicates, so the sort must come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void write_curl_config(const fs::path& config, const std::string& base_url,
                       const fs::path& mirror_dir, const fs::path& out)
{
    std::string text;
    for (const auto& rel : object_paths(mirror_dir)) {
        text +=
            fmt::format("url = \"{}/{}\"\noutput = \"{}\"\n", base_url, rel, (out / rel).string());
    }
    write_whole(config, text);
}

long vm_hwm_kib(const std::string& status_path)
{
    std::ifstream status(status_path);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // `stol` skips the blanks and stops at the unit: `VmHWM:    5120 kB` gives 5120.
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

Run run_process(const std::vector<std::string>& argv, const fs::path& stderr_path,
                std::chrono::seconds limit)
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    // The argument list and the path are built before the fork, because a child forked from a
    // threaded process should not allocate before exec. The pointers refer to the strings in
    // `argv`.
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    const std::string err = stderr_path.empty() ? std::string("/dev/null") : stderr_path.string();

    // A second pipe, closed by the exec: until then /proc/PID/status still shows this
    // process's pages, copied by fork.
    int exec_fds[2];
    if (::pipe2(exec_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Copies made by `dup2` do not inherit close-on-exec, so 0, 1 and 2 survive the exec while
        // the pipes' original descriptors close.
        const int null = ::open("/dev/null", O_RDONLY);
        const int errfd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 0);
        ::dup2(pipe_fds[1], 1);
        ::dup2(errfd, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    ::close(exec_fds[1]);
    char ignored;
    // Returns at end of file, when exec closes the child's write end or a failed exec ends the
    // child. The parent's own write end had to be closed first, or this read would never return.
    while (::read(exec_fds[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    ::close(exec_fds[0]);
    Run run;
    const auto deadline = start + limit;
    const std::string status_path = fmt::format("/proc/{}/status", pid);
    char buffer[4096];
    for (;;) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The killed child is still reaped by `wait4` below, and an end by signal leaves `status`
        // at -1.
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        // The rusage of wait4 would count the pages of this process copied by fork;
        // the child's own high-water mark is read while it runs instead.
        run.peak_kib = std::max(run.peak_kib, vm_hwm_kib(status_path));
        // Waiting 10 ms at most keeps the memory samples coming while the child prints nothing.
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 10))) <= 0) {
            continue;
        }
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.wall = seconds_since(start);
    // Sums user and system time: 1 s and 0 s with 600000 and 500000 microseconds give 2.1.
    run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

void settle()
{
    ::sync();
}

void wipe(const fs::path& dir)
{
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void clean_up(const fs::path& data, const fs::path& dir)
{
    wipe(dir);
    settle();
    // Noted after the deletion and the sync, so the wait counts from the end of the clean-up. It
    // is calendar time because a later process has to compare it.
    write_whole(data / "last-cleanup", std::to_string(std::time(nullptr)) + "\n");
}

void wait_after_clean_up(const fs::path& data)
{
    std::time_t last = 0;
    std::ifstream(data / "last-cleanup") >> last;
    const std::time_t now = std::time(nullptr);
    // Without a note `last` stays 0 and there is no wait, nor is there one if the clock was set
    // back before it. A clean-up 20 s ago waits 42 s; 62 allows two seconds beyond the minute.
    if (last > 0 && now >= last && now - last < 62) {
        const auto left = static_cast<unsigned>(62 - (now - last));
        fmt::print(stderr,
                   "waiting {} s after the last benchmark's clean-up (ext4 inode reuse) ...\n",
                   left);
        ::sleep(left);
    }
}

} // namespace bench
