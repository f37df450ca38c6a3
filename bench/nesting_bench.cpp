// What each reader of outside text costs at its worst: the largest document it accepts
// to read, written as flat text (one long string in a member the reader skips), as
// brackets nested inside such a member, and as nothing but opening brackets. The figure
// is the peak resident memory during the read above what the process held with the
// document already in memory (Linux: VmHWM, restarted before each read).
//
//   bench_nesting
#include "app/endpoints.hpp"
#include "base/crypto.hpp"
#include "process_memory.hpp"
#include "settings/game_options.hpp"
#include "settings/settings.hpp"
#include "support.hpp"
#include "update/delta.hpp"
#include "update/install_state.hpp"
#include "update/manifest.hpp"
#include "update/mirrors.hpp"

#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orvane::bench::peak_resident_kib;
using orvane::bench::resident_kib;
using orvane::bench::restart_peak_resident;

struct Reader {
    const char* name;
    std::size_t limit; // the largest document it reads
    const char* prefix; // how a document opens, before the member it skips
    /// Reads the document the way the launcher does; what it answers does not matter.
    std::function<bool(const std::string&)> read;
};

std::string document(const Reader& reader, const char* kind)
{
    const std::string head = std::string(reader.prefix) + R"("x":)";
    const std::string_view k = kind;
    if (k == "brackets only") {
        return std::string(reader.limit, '[');
    }
    const std::size_t room = reader.limit - head.size() - 8;
    if (k == "flat text") {
        return head + '"' + std::string(room - 2, 'a') + "\"}";
    }
    const std::size_t depth = room / 2;
    return head + std::string(depth, '[') + std::string(depth, ']') + "}";
}

void write_whole(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace

int main()
{
    const fs::path dir = fs::temp_directory_path() / fmt::format("bench-nesting-{}", ::getpid());
    fs::create_directories(dir / "game" / ".ovlauncher");
    fs::create_directories(dir / "data");
    const auto key = orvane::parse_public_key(std::string(64, '1'));

    const std::vector<Reader> readers = {
        {"manifest envelope", orvane::kMaxEnvelope, "{",
         [&](const std::string& text) { return orvane::decode_manifest(text, key).has_value(); }},
        {"patch index", orvane::kMaxDeltaIndex, "[{",
         [](const std::string& text) { return orvane::DeltaIndex::read(text).has_value(); }},
        {"install state (file)", 8 * 1024 * 1024, R"({"files":{},)",
         [&](const std::string& text) {
             write_whole(dir / "game" / ".ovlauncher" / "state.json", text);
             return !orvane::load_state(dir / "game").files.empty();
         }},
        {"settings (file)", 8 * 1024 * 1024, "{",
         [&](const std::string& text) {
             write_whole(dir / "data" / "settings.json", text);
             return orvane::load_settings(dir / "data").max_serial != 0;
         }},
        {"game options (file)", 8 * 1024 * 1024, "{",
         [](const std::string& text) {
             return orvane::GameOptions::parse(text).display().width != 1024;
         }},
    };

    fmt::print("bench_nesting: peak resident memory of a read above the document itself\n");
    fmt::print("machine: {}\n", ::bench::machine_line());
    fmt::print("    {:<22} {:>9} {:>16} {:>16} {:>16}\n", "reader", "MiB", "flat text",
               "nested, skipped", "brackets only");
    for (const Reader& reader : readers) {
        std::string line = fmt::format("    {:<22} {:>9.1f}", reader.name,
                                       static_cast<double>(reader.limit) / (1 << 20));
        for (const char* kind : {"flat text", "nested, skipped", "brackets only"}) {
            const std::string text = document(reader, kind);
            const long before = resident_kib();
            if (!restart_peak_resident()) {
                fmt::print(stderr, "bench_nesting: cannot restart the peak\n");
                return 1;
            }
            (void)reader.read(text);
            const long peak = peak_resident_kib();
            line += fmt::format(" {:>12.1f} MiB", static_cast<double>(peak - before) / 1024.0);
        }
        fmt::print("{}\n", line);
    }

    // The manifest's own worst: an envelope as large as a mirror may send, its payload
    // a release of entries as short as the format allows, under a signature that does
    // not hold. The payload is read while the signature is checked alongside, so what
    // the read builds before it is dropped is bounded only by the file-count limit.
    {
        std::string files = "[";
        std::size_t entries = 0;
        while ((files.size() + 200) * 4 / 3 < orvane::kMaxEnvelope - 4096) {
            files += entries++ == 0 ? R"(["","",0])" : R"(,["","",0])";
        }
        files += "]";
        const std::string payload =
            R"({"schema":2,"serial":1,"client":{"version":"1"},"game_exe":"g","files":)" + files + "}";
        const std::string envelope = R"({"payload":")" + orvane::crypto::base64_encode(payload) +
                                     R"(","signature":")" + std::string(86, 'A') + R"(=="})";
        const long before = resident_kib();
        if (!restart_peak_resident()) {
            fmt::print(stderr, "bench_nesting: cannot restart the peak\n");
            return 1;
        }
        const bool read = orvane::decode_manifest(envelope, key).has_value();
        const long peak = peak_resident_kib();
        fmt::print("    manifest envelope of {} tiny entries ({:.1f} MiB), forged: {:.1f} MiB{}\n",
                   entries, static_cast<double>(envelope.size()) / (1 << 20),
                   static_cast<double>(peak - before) / 1024.0, read ? " (accepted!)" : "");
    }
    fs::remove_all(dir);
    return 0;
}
