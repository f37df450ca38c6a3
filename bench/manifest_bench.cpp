// decode_manifest (envelope read, base64, Ed25519, manifest read, validation) against a
// bare RapidJSON parse of the same payload, on an envelope near the 8 MiB limit.
//
//   bench_manifest            timing (Google Benchmark)
//   bench_manifest --memory   peak memory of one decode, as a multiple of the envelope
//   bench_manifest --goals [N]  decode against the DOM parse, N alternating rounds
#include "base/crypto.hpp"
#include "base/json_read.hpp"
#include "goal.hpp"
#include "process_memory.hpp"
#include "update/manifest.hpp"

#include <algorithm>
#include <chrono>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <random>
#include <vector>
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <sodium.h>

namespace {

constexpr std::size_t kEnvelopeLimit = 8 * 1024 * 1024;

struct Fixture {
    std::string payload;
    std::string envelope;
    orvane::PublicKey key{};
    std::size_t entries = 0;
};

/// A release of about 50,000 files whose envelope stays just under 8 MiB.
Fixture make_fixture()
{
    if (sodium_init() < 0) {
        std::abort();
    }
    Fixture f;
    unsigned char secret[64];
    unsigned char seed[32] = {42};
    crypto_sign_seed_keypair(f.key.data(), secret, seed);

    std::mt19937_64 rng(7);
    const auto hex = [&] {
        std::uint8_t raw[32];
        for (auto& b : raw) {
            b = static_cast<std::uint8_t>(rng());
        }
        return orvane::crypto::to_hex(raw, 32);
    };
    std::string files;
    std::size_t n = 0;
    // Each entry is about 125 bytes, 4/3 of that once in base64.
    while ((files.size() + 400) * 4 / 3 < kEnvelopeLimit - 4096) {
        const std::uint64_t size = rng() % 50'000'000;
        files += n == 0 ? "[" : ",";
        files += fmt::format(R"({{"path":"data/pack_{:03}/file_{:05}.bin","sha256":"{}","size":{})",
                             n % 500, n, hex(), size);
        files += n % 3 == 0 ? fmt::format(R"(,"gz":{}}})", size / 2) : "}";
        ++n;
    }
    files += "]";
    f.entries = n;
    f.payload =
        fmt::format(R"({{"schema":2,"serial":7,"client":{{"version":"1.0.7","build":3}},)"
                    R"("game_exe":"data/pack_000/file_00000.bin","launcher":null,"files":{}}})",
                    files);
    std::string signature(64, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(f.payload.data()), f.payload.size(),
                         secret);
    f.envelope = R"({"payload":")" + orvane::crypto::base64_encode(f.payload) +
                 R"(","signature":")" + orvane::crypto::base64_encode(signature) + R"("})";
    return f;
}

const Fixture& fixture()
{
    static const Fixture f = make_fixture();
    return f;
}

/// The envelope as the HTTP client hands a body over: owned, with the spare room that
/// lets it be read in place.
std::string received(const std::string& envelope)
{
    std::string body;
    body.reserve(envelope.size() + orvane::json::kInPlaceRoom);
    body.assign(envelope);
    return body;
}

void BM_DecodeManifest(benchmark::State& state)
{
    const Fixture& f = fixture();
    for (auto _ : state) {
        // The launcher decodes the answer it received, which it owns: the copy standing
        // for that answer is made outside the time.
        state.PauseTiming();
        std::string body = received(f.envelope);
        state.ResumeTiming();
        auto manifest = orvane::decode_manifest(std::move(body), f.key);
        if (!manifest) {
            state.SkipWithError(manifest.error().detail().c_str());
            break;
        }
        benchmark::DoNotOptimize(manifest->files.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.envelope.size()));
    state.counters["entries"] = static_cast<double>(f.entries);
    state.counters["envelope_MiB"] = static_cast<double>(f.envelope.size()) / 1048576.0;
}

/// The reference: RapidJSON building its own DOM of the decoded payload.
void BM_BareRapidJsonDom(benchmark::State& state)
{
    const Fixture& f = fixture();
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(f.payload.data(), f.payload.size());
        if (doc.HasParseError()) {
            state.SkipWithError("parse");
            break;
        }
        benchmark::DoNotOptimize(&doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.payload.size()));
}

/// The floor: RapidJSON tokenising the payload without keeping anything.
void BM_BareRapidJsonSax(benchmark::State& state)
{
    const Fixture& f = fixture();
    for (auto _ : state) {
        rapidjson::Reader reader;
        rapidjson::BaseReaderHandler<> handler;
        rapidjson::MemoryStream stream(f.payload.data(), f.payload.size());
        benchmark::DoNotOptimize(reader.Parse(stream, handler).IsError());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.payload.size()));
}

BENCHMARK(BM_DecodeManifest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRapidJsonDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRapidJsonSax)->Unit(benchmark::kMillisecond);

int memory_mode()
{
    const Fixture f = make_fixture();
    std::string envelope = received(f.envelope);
    const std::size_t envelope_size = envelope.size();
    Fixture().payload.swap(const_cast<std::string&>(f.payload));
    // Touch the envelope so the baseline counts it as resident.
    benchmark::DoNotOptimize(std::count(envelope.begin(), envelope.end(), 'A'));
    const long before = orvane::bench::peak_resident_kib();
    {
        auto manifest = orvane::decode_manifest(std::move(envelope), f.key);
        if (!manifest) {
            std::fprintf(stderr, "%s\n", manifest.error().detail().c_str());
            return 1;
        }
    }
    const long after = orvane::bench::peak_resident_kib();
    const double envelope_kib = static_cast<double>(envelope_size) / 1024.0;
    const double ratio = (envelope_kib + static_cast<double>(after - before)) / envelope_kib;
    fmt::print("entries {}  envelope {:.2f} MiB  peak growth during decode {:.2f} MiB  "
               "(envelope + growth) / envelope = {:.2f}\n",
               f.entries, envelope_kib / 1024.0, static_cast<double>(after - before) / 1024.0,
               ratio);
    bench::print_goal("manifest decode peak memory against the envelope", ratio, 4);
    return 0;
}

/// The decode against the bare DOM parse, alternating one of each for `rounds` rounds
/// so that both see the same load; medians.
int goals_mode(int rounds)
{
    const Fixture& f = fixture();
    std::vector<double> decode;
    std::vector<double> dom;
    for (int r = 0; r < rounds; ++r) {
        std::string body = received(f.envelope);
        auto start = std::chrono::steady_clock::now();
        {
            auto manifest = orvane::decode_manifest(std::move(body), f.key);
            if (!manifest) {
                std::fprintf(stderr, "%s\n", manifest.error().detail().c_str());
                return 1;
            }
        }
        decode.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        start = std::chrono::steady_clock::now();
        {
            rapidjson::Document doc;
            doc.Parse(f.payload.data(), f.payload.size());
            benchmark::DoNotOptimize(doc.HasParseError());
        }
        dom.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    fmt::print("decode_manifest {:.1f} ms, RapidJSON DOM parse {:.1f} ms (medians of {})\n",
               median(decode) * 1e3, median(dom) * 1e3, rounds);
    bench::print_goal("manifest decode against a bare DOM parse", median(decode) / median(dom), 2);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--memory") == 0) {
        return memory_mode();
    }
    if (argc > 1 && std::strcmp(argv[1], "--goals") == 0) {
        return goals_mode(argc > 2 ? std::max(1, std::atoi(argv[2])) : 31);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
