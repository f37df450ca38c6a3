// How evenly the download speed limit holds its rate, and what it costs. Six transfers
// fetch 8 MiB objects in turn from a local nginx, as the download phase keeps six
// objects in flight, for 16 s at each limit; a sampler notes the bytes received every
// 50 ms, and every 5 s window after the first second is compared with the limit.
//
// Two ways of pacing libcurl are measured side by side:
//   bucket     the launcher's: one token bucket for the process, each transfer waiting
//              for its turn before it takes a piece of body (RateLimiter, http::Client);
//   per-handle libcurl's own CURLOPT_MAX_RECV_SPEED_LARGE on each transfer, set to the
//              limit divided by the transfers in flight and set again whenever that
//              number changes (at a transfer's start and from its progress callback).
// Then the CPU time (user + system, this process) per GiB received: the bucket at
// 50 MiB/s, the same limiter turned off, and no limiter at all.
//
//   bench_limit [DATA]        DATA defaults to build/bench-data
#include "support.hpp"

#include "base/http.hpp"
#include "base/rate_limit.hpp"

#include <atomic>
#include <cmath>
#include <curl/curl.h>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <thread>

namespace {

using namespace bench;
using namespace std::chrono_literals;

constexpr int kObjects = 24;
constexpr std::size_t kObjectSize = 8 << 20;
constexpr int kParallel = 6;
constexpr double kMiB = 1 << 20;

/// 24 objects of 8 MiB of random bytes, written once.
fs::path objects(const fs::path& data)
{
    const fs::path dir = data / "limit";
    if (fs::exists(dir / "done")) {
        return dir;
    }
    fs::create_directories(dir);
    std::mt19937_64 random(25);
    std::vector<std::uint64_t> block(kObjectSize / 8);
    for (int i = 0; i < kObjects; ++i) {
        for (auto& word : block) {
            word = random();
        }
        std::ofstream(dir / fmt::format("{}.bin", i), std::ios::binary)
            .write(reinterpret_cast<const char*>(block.data()), kObjectSize);
    }
    std::ofstream(dir / "done") << "ok";
    fs::permissions(data, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    return dir;
}

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// One way of fetching: worker `w` fetches its objects one after another until `stop`,
/// counting the bytes into `received`.
using Worker = std::function<void(int w, std::atomic<std::uint64_t>& received, std::stop_token stop)>;

struct Measured {
    std::vector<double> windows; ///< 5 s windows' rates, bytes/s
    std::vector<double> seconds; ///< 1 s windows' rates, bytes/s
    std::uint64_t bytes = 0;
    double cpu = 0;
};

Measured measure(const Worker& worker, std::chrono::seconds length)
{
    std::atomic<std::uint64_t> received{0};
    std::vector<std::pair<double, std::uint64_t>> samples;
    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    {
        std::vector<std::jthread> workers;
        for (int w = 0; w < kParallel; ++w) {
            workers.emplace_back([&, w](std::stop_token stop) { worker(w, received, stop); });
        }
        while (Clock::now() - start < length) {
            samples.emplace_back(seconds_since(start), received.load());
            std::this_thread::sleep_for(50ms);
        }
        samples.emplace_back(seconds_since(start), received.load());
        for (auto& w : workers) {
            w.request_stop();
        }
    }
    Measured m;
    m.cpu = cpu_seconds() - cpu_before;
    m.bytes = received.load();
    const auto at = [&](double t) {
        // Bytes at the last sample not after t.
        std::uint64_t bytes = 0;
        for (const auto& [when, total] : samples) {
            if (when > t) {
                break;
            }
            bytes = total;
        }
        return static_cast<double>(bytes);
    };
    const double end = samples.back().first;
    for (double from = 1; from + 5 <= end + 0.01; from += 5) {
        m.windows.push_back((at(from + 5) - at(from)) / 5);
    }
    for (double from = 1; from + 1 <= end + 0.01; from += 1) {
        m.seconds.push_back(at(from + 1) - at(from));
    }
    return m;
}

Worker bucket(const orvane::http::Client& client, const std::string& base, orvane::RateLimiter* limiter)
{
    return [&client, base, limiter](int w, std::atomic<std::uint64_t>& received, std::stop_token stop) {
        orvane::http::Options options;
        options.stop = stop;
        options.limiter = limiter;
        for (int i = w; !stop.stop_requested(); i = (i + kParallel) % kObjects) {
            (void)client.stream(fmt::format("{}/{}.bin", base, i), options, nullptr,
                                [&](std::string_view chunk) {
                                    received += chunk.size();
                                    return true;
                                });
        }
    };
}

struct PerHandle {
    std::uint64_t rate;
    std::atomic<int> active{0};
};

struct HandleState {
    PerHandle* shared;
    CURL* easy;
    int seen;
    std::atomic<std::uint64_t>* received;
    std::stop_token* stop;
};

size_t count_body(char*, size_t size, size_t n, void* user)
{
    *static_cast<HandleState*>(user)->received += size * n;
    return size * n;
}

int follow_active(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* state = static_cast<HandleState*>(user);
    const int active = std::max(1, state->shared->active.load());
    if (active != state->seen) {
        state->seen = active;
        curl_easy_setopt(state->easy, CURLOPT_MAX_RECV_SPEED_LARGE,
                         static_cast<curl_off_t>(state->shared->rate / static_cast<std::uint64_t>(active)));
    }
    return state->stop->stop_requested() ? 1 : 0;
}

Worker per_handle(PerHandle& shared, const std::string& base)
{
    return [&shared, base](int w, std::atomic<std::uint64_t>& received, std::stop_token stop) {
        CURL* easy = curl_easy_init();
        HandleState state{&shared, easy, 0, &received, &stop};
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, count_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, follow_active);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &state);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
        for (int i = w; !stop.stop_requested(); i = (i + kParallel) % kObjects) {
            const std::string url = fmt::format("{}/{}.bin", base, i);
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            state.seen = ++shared.active;
            curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE,
                             static_cast<curl_off_t>(shared.rate / static_cast<std::uint64_t>(state.seen)));
            curl_easy_perform(easy);
            --shared.active;
        }
        curl_easy_cleanup(easy);
    };
}

std::string percent(const std::vector<double>& rates, double limit)
{
    std::string out;
    for (const double r : rates) {
        out += fmt::format("{}{:+.1f}%", out.empty() ? "" : " ", (r / limit - 1) * 100);
    }
    return out;
}

double spread(const std::vector<double>& rates, double limit)
{
    double sum = 0;
    for (const double r : rates) {
        sum += (r - limit) * (r - limit);
    }
    return std::sqrt(sum / static_cast<double>(rates.size())) / limit * 100;
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path data = argc > 1 ? fs::path(argv[1]) : fs::path("build/bench-data");
    const fs::path dir = objects(data);
    const fs::path work = data / "limit-work";
    fs::create_directories(work);
    Nginx nginx(data, work / "nginx");
    const std::string base = nginx.url("/limit");
    auto client = orvane::http::Client::create({}, {});
    if (!client) {
        fmt::print(stderr, "client: {}\n", client.error().text);
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    fmt::print("bench_limit: six transfers of 8 MiB objects from nginx on 127.0.0.1, 16 s per run\n{}\n",
               machine_line());

    fmt::print("\nrate held (each 5 s window after the first second, against the limit; "
               "rms of the 1 s windows)\n");
    Measured limited_50;
    for (const std::uint64_t mib : {1, 10, 50}) {
        const std::uint64_t rate = mib << 20;
        orvane::RateLimiter limiter(rate);
        const Measured ours = measure(bucket(**client, base, &limiter), 16s);
        PerHandle shared{rate};
        const Measured theirs = measure(per_handle(shared, base), 16s);
        fmt::print("{:>3} MiB/s  bucket:     5 s windows {}  1 s rms {:.1f}%\n", mib,
                   percent(ours.windows, static_cast<double>(rate)), spread(ours.seconds, static_cast<double>(rate)));
        fmt::print("{:>3} MiB/s  per-handle: 5 s windows {}  1 s rms {:.1f}%\n", mib,
                   percent(theirs.windows, static_cast<double>(rate)),
                   spread(theirs.seconds, static_cast<double>(rate)));
        if (mib == 50) {
            limited_50 = ours;
        }
    }

    fmt::print("\nCPU time per GiB received (user + system of this process)\n");
    orvane::RateLimiter off;
    const Measured off_run = measure(bucket(**client, base, &off), 6s);
    const Measured none_run = measure(bucket(**client, base, nullptr), 6s);
    const auto per_gib = [](const Measured& m) { return m.cpu / (static_cast<double>(m.bytes) / (kMiB * 1024)); };
    fmt::print("  no limiter:           {:.3f} s/GiB ({:.0f} MiB/s)\n", per_gib(none_run),
               static_cast<double>(none_run.bytes) / kMiB / 6);
    fmt::print("  limiter off (rate 0): {:.3f} s/GiB ({:.0f} MiB/s), {:+.1f}% against no limiter\n",
               per_gib(off_run), static_cast<double>(off_run.bytes) / kMiB / 6,
               (per_gib(off_run) / per_gib(none_run) - 1) * 100);
    fmt::print("  limited to 50 MiB/s:  {:.3f} s/GiB, {:+.1f}% against no limiter\n", per_gib(limited_50),
               (per_gib(limited_50) / per_gib(none_run) - 1) * 100);
    (void)dir;
    return 0;
}
