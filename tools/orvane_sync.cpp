// orvane-sync: one update run of the launcher's own engine, without a window. For
// server operators, CI and our tests.
//
//   orvane-sync --game-dir DIR --mirror URL [--mirror URL ...] --pubkey HEX
//               [--verify] [--data-dir DIR] [--json]
//
// Exit status: 0 ready, 2 offline, 1 any other error, 64 bad arguments.
#include "app/app.hpp"
#include "base/http.hpp"
#include "base/json_read.hpp"
#include "platform/memory.hpp"
#include "settings/settings.hpp"
#include "update/run.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace orvane;

constexpr int kUsage = 64;

void usage(const char* problem)
{
    fmt::print(stderr,
               "orvane-sync: {}\n"
               "usage: orvane-sync --game-dir DIR --mirror URL [--mirror URL ...] --pubkey HEX\n"
               "                   [--verify] [--data-dir DIR] [--json]\n",
               problem);
}

struct Arguments {
    std::filesystem::path game_dir;
    std::vector<std::string> mirrors;
    std::optional<PublicKey> key;
    bool verify = false;
    std::optional<std::filesystem::path> data_dir;
    bool json = false;
};

std::optional<Arguments> parse(int argc, char** argv)
{
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--verify") {
            args.verify = true;
        } else if (arg == "--json") {
            args.json = true;
        } else if (arg == "--game-dir" || arg == "--mirror" || arg == "--pubkey" || arg == "--data-dir") {
            const char* v = value();
            if (v == nullptr || *v == '\0') {
                usage(fmt::format("{} needs a value", arg).c_str());
                return std::nullopt;
            }
            if (arg == "--game-dir") {
                args.game_dir = v;
            } else if (arg == "--mirror") {
                std::string url = v;
                while (url.size() > 1 && url.back() == '/') {
                    url.pop_back();
                }
                args.mirrors.push_back(std::move(url));
            } else if (arg == "--pubkey") {
                args.key = parse_public_key(v);
                if (!args.key) {
                    usage("--pubkey takes 64 hexadecimal digits");
                    return std::nullopt;
                }
            } else {
                args.data_dir = std::filesystem::path(v);
            }
        } else {
            usage(fmt::format("unknown argument '{}'", arg).c_str());
            return std::nullopt;
        }
    }
    if (args.game_dir.empty() || args.mirrors.empty() || !args.key) {
        usage("--game-dir, --mirror and --pubkey are required");
        return std::nullopt;
    }
    return args;
}

/// The fields of a progress record the terminal view needs.
struct RunRecord {
    std::string phase;
    std::uint64_t done_bytes = 0, total_bytes = 0, done_files = 0, total_files = 0, bytes_per_sec = 0;
    std::optional<std::string> installed, available;
    struct Error {
        std::string code, detail;
    };
    std::optional<Error> error;
};

} // namespace

template <>
struct orvane::json::Record<RunRecord::Error> {
    static constexpr std::string_view name = "Error";
    static constexpr Field fields[] = {field<&RunRecord::Error::code>("code"), field<&RunRecord::Error::detail>("detail")};
};
template <>
struct orvane::json::Record<::RunRecord> {
    static constexpr std::string_view name = "Progress";
    static constexpr Field fields[] = {
        field<&::RunRecord::phase>("phase"),
        field<&::RunRecord::done_bytes>("done_bytes", Presence::defaulted),
        field<&::RunRecord::total_bytes>("total_bytes", Presence::defaulted),
        field<&::RunRecord::done_files>("done_files", Presence::defaulted),
        field<&::RunRecord::total_files>("total_files", Presence::defaulted),
        field<&::RunRecord::bytes_per_sec>("bytes_per_sec", Presence::defaulted),
        field<&::RunRecord::installed>("installed"),
        field<&::RunRecord::available>("available"),
        field<&::RunRecord::error>("error"),
    };
};

namespace {

/// Prints the run's records: as JSON lines, or as one live line on a terminal.
class Printer : public EventSink {
public:
    Printer(bool json, bool live) : m_json(json), m_live(live) {}

    void emit(std::string_view, std::string payload) override
    {
        std::lock_guard lock(m_mutex);
        if (m_json) {
            std::fwrite(payload.data(), 1, payload.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        auto record = json::read<::RunRecord>(payload);
        if (!record) {
            return;
        }
        if (record->available) {
            m_available = record->available;
        }
        m_last = std::move(*record);
        if (m_live && !m_json) {
            fmt::print(stderr, "\r\033[K{}", line(*m_last));
            std::fflush(stderr);
        }
    }

    [[nodiscard]] std::optional<::RunRecord> last() const
    {
        std::lock_guard lock(m_mutex);
        return m_last;
    }
    [[nodiscard]] bool live() const { return m_live && !m_json; }

private:
    static std::string line(const ::RunRecord& r)
    {
        constexpr int kWidth = 24;
        const double fraction = r.total_bytes > 0   ? static_cast<double>(r.done_bytes) / static_cast<double>(r.total_bytes)
                                : r.total_files > 0 ? static_cast<double>(r.done_files) / static_cast<double>(r.total_files)
                                                    : 0.0;
        const int filled = std::clamp(static_cast<int>(fraction * kWidth), 0, kWidth);
        return fmt::format("{:<11} [{}{}] {}/{} files  {:.1f}/{:.1f} MB  {:.1f} MB/s", r.phase, std::string(filled, '#'),
                           std::string(kWidth - filled, '.'), r.done_files, r.total_files,
                           static_cast<double>(r.done_bytes) / 1e6, static_cast<double>(r.total_bytes) / 1e6,
                           static_cast<double>(r.bytes_per_sec) / 1e6);
    }

    const bool m_json;
    const bool m_live;
    mutable std::mutex m_mutex;
    std::optional<::RunRecord> m_last;
    std::optional<std::string> m_available;
};

} // namespace

int main(int argc, char** argv)
{
    platform::keep_freed_memory();
    auto args = parse(argc, argv);
    if (!args) {
        return kUsage;
    }
    std::optional<std::filesystem::path> data_dir = args->data_dir ? args->data_dir : resolve_data_dir();
    if (!data_dir) {
        fmt::print(stderr, "orvane-sync: cannot find the per-user data folder; give --data-dir\n");
        return 1;
    }
    auto client = http::Client::create();
    if (!client) {
        fmt::print(stderr, "orvane-sync: cannot build the HTTP client: {}\n", client.error().text);
        return 1;
    }
    Endpoints endpoints;
    endpoints.mirrors = args->mirrors;
    endpoints.manifest_key = args->key;
    App app(*data_dir, std::move(endpoints), load_settings(*data_dir), std::move(*client));

    Printer printer(args->json, ::isatty(STDERR_FILENO) == 1);
    RunOptions options;
    options.game_dir = args->game_dir;
    options.on_newer_launcher = [](std::string_view version) {
        fmt::print(stderr, "orvane-sync: the release offers launcher {}; this tool updates the game only\n", version);
    };
    std::size_t listed = 0;
    std::size_t fetched = 0;
    options.on_scanned = [&](std::size_t files, std::size_t to_fetch) {
        listed = files;
        fetched = to_fetch;
    };
    app.updating = true;
    run_update(app, printer, options, args->verify);

    const auto last = printer.last();
    if (printer.live()) {
        fmt::print(stderr, "\n");
    }
    if (!last) {
        fmt::print(stderr, "orvane-sync: the run sent no final record\n");
        return 1;
    }
    if (last->phase == "ready") {
        // The last record's byte count is the download phase's when there was one.
        fmt::print(stderr, "ready: {} installed in {} ({} files checked, {} fetched, {:.1f} MB received)\n",
                   last->installed.value_or("?"), args->game_dir.string(), listed, fetched,
                   fetched == 0 ? 0.0 : static_cast<double>(last->done_bytes) / 1e6);
        return 0;
    }
    if (last->error) {
        fmt::print(stderr, "{} ({}): {}\n", last->phase, last->error->code, last->error->detail);
    }
    return last->phase == "offline" ? 2 : 1;
}
