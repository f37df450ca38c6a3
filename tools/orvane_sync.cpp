// orvane-sync: one update run of the launcher's own engine, without a window. For
// server operators, CI and our tests.
//
//   orvane-sync --game-dir DIR --mirror URL [--mirror URL ...] --pubkey HEX
//               [--verify] [--predownload] [--data-dir DIR] [--limit-rate RATE] [--json]
//
// Exit status: 0 ready, 2 offline, 1 any other error (with --predownload also a next
// release that cannot be fetched or is refused), 64 bad arguments.
//
// One program, one file: its arguments, its terminal lines and its run, each a few
// short functions.
#include "app/app.hpp"
#include "base/http.hpp"
#include "base/json_read.hpp"
#include "base/rate_limit.hpp"
#include "platform/arguments.hpp"
#include "platform/fs.hpp"
#include "platform/memory.hpp"
#include "platform/terminal.hpp"
#include "settings/settings.hpp"
#include "terminal_line.hpp"
#include "update/install_state.hpp"
#include "update/run.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <pthread.h>
#include <unistd.h>
#endif

namespace {

using namespace orvane;

constexpr int kExitUsage = 64;

constexpr std::string_view kUsage =
    "usage: orvane-sync --game-dir DIR --mirror URL [--mirror URL ...] --pubkey HEX\n"
    "                   [--verify] [--predownload] [--data-dir DIR] [--limit-rate RATE]\n"
    "                   [--json]\n";

constexpr std::string_view kHelp = R"(
One update run of the Orvane launcher's engine, without a window: the signed manifest is
fetched from the mirrors in order, the game folder compared with it, and whatever is
missing or different downloaded, verified and put in place. Files a release no longer
lists stay; a path that changed between file and folder is replaced when the launcher
installed everything in its way, and the run stops naming anything else in the way.

  --game-dir DIR     the game folder to install or update
  --mirror URL       an update mirror's http:// or https:// base URL; repeat for more,
                     asked in the order given
  --pubkey HEX       the publisher's Ed25519 public key, 64 hex digits
  --verify           hash every file instead of trusting unchanged size and time
  --predownload      once the game is ready, fetch the files of the next release the
                     mirror announces (manifest.next.json), verified, into the game
                     folder's pre-download store; the update on its day takes them from
                     there. The installed game stays as it is
  --data-dir DIR     where the anti-rollback mark is kept (settings.json); by default
                     the launcher's own per-user folder, so both share the mark
  --limit-rate RATE  receive game files at most RATE bytes per second over all
                     transfers together; a suffix k, m or g counts in KiB, MiB or GiB
                     (as curl reads it: 512k, 10M); 0 or none means no limit
  --json             print every progress record as one line of JSON on standard output
  --help             print this help and exit

Closing the tool loses nothing: the next run continues from the part files.

exit status: 0 ready (and, with --predownload, the next release at hand, or none
               announced: manifest.next.json answered 404 or 410, or names a release
               the installed one has reached),
             1 any other error (code and detail on standard error); with
               --predownload also a next release that could not be fetched (a network
               failure, any other HTTP status), is refused (signature, key, malformed,
               expired) or whose files could not all be fetched,
             2 offline (no mirror answered; each mirror's failure is listed),
             64 bad arguments
)";

void usage(const char* problem)
{
    fmt::print(stderr, "orvane-sync: {}\n{}", problem, kUsage);
}

/// Whether `url` is a base URL the engine can ask: http:// or https:// and a host.
bool is_mirror_url(std::string_view url)
{
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (url.size() > scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), url.begin(),
                       [&](char a, char b) { return a == lower(b); })) {
            return url[scheme.size()] != '/';
        }
    }
    return false;
}

struct Arguments {
    std::filesystem::path game_dir;
    std::vector<std::string> mirrors;
    std::optional<PublicKey> key;
    bool verify = false;
    bool predownload = false;
    std::optional<std::filesystem::path> data_dir;
    std::uint64_t limit_rate = 0;
    bool json = false;
    bool help = false;
};

std::optional<Arguments> parse(const std::vector<std::string>& argv)
{
    Arguments args;
    const std::size_t argc = argv.size();
    for (std::size_t i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> const char* {
            return i + 1 < argc ? argv[++i].c_str() : nullptr;
        };
        if (arg == "--help" || arg == "-h") {
            args.help = true;
            return args;
        }
        if (arg == "--verify") {
            args.verify = true;
        } else if (arg == "--json") {
            args.json = true;
        } else if (arg == "--predownload") {
            args.predownload = true;
        } else if (arg == "--game-dir" || arg == "--mirror" || arg == "--pubkey" || arg == "--data-dir" ||
                   arg == "--limit-rate") {
            const char* v = value();
            if (v == nullptr || *v == '\0') {
                usage(fmt::format("{} needs a value", arg).c_str());
                return std::nullopt;
            }
            if (arg == "--game-dir") {
                args.game_dir = platform::path_from_utf8(v);
            } else if (arg == "--mirror") {
                std::string url = v;
                while (url.size() > 1 && url.back() == '/') {
                    url.pop_back();
                }
                if (!is_mirror_url(url)) {
                    usage(
                        fmt::format("--mirror {} is not an http:// or https:// URL", url).c_str());
                    return std::nullopt;
                }
                args.mirrors.push_back(std::move(url));
            } else if (arg == "--pubkey") {
                args.key = parse_public_key(v);
                if (!args.key) {
                    usage("--pubkey takes 64 hexadecimal digits");
                    return std::nullopt;
                }
            } else if (arg == "--limit-rate") {
                const auto rate = parse_rate(v);
                if (!rate) {
                    usage(fmt::format("--limit-rate {} is not a rate: give bytes per second, "
                                      "optionally with k, m or g (512k, 10M)",
                                      v)
                              .c_str());
                    return std::nullopt;
                }
                args.limit_rate = *rate;
            } else {
                args.data_dir = platform::path_from_utf8(v);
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

/// The fields of a pre-download record the tool reports.
struct AheadRecord {
    std::string state, version;
    std::uint64_t serial = 0, done_bytes = 0, total_bytes = 0, done_files = 0, total_files = 0,
                  bytes_per_sec = 0;
    std::optional<RunRecord::Error> error;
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

template <>
struct orvane::json::Record<::AheadRecord> {
    static constexpr std::string_view name = "Predownload";
    static constexpr Field fields[] = {
        field<&::AheadRecord::state>("state"),
        field<&::AheadRecord::version>("version"),
        field<&::AheadRecord::serial>("serial"),
        field<&::AheadRecord::done_bytes>("done_bytes", Presence::defaulted),
        field<&::AheadRecord::total_bytes>("total_bytes", Presence::defaulted),
        field<&::AheadRecord::done_files>("done_files", Presence::defaulted),
        field<&::AheadRecord::total_files>("total_files", Presence::defaulted),
        field<&::AheadRecord::bytes_per_sec>("bytes_per_sec", Presence::defaulted),
        field<&::AheadRecord::error>("error"),
    };
};

namespace {

/// Prints the run's records: as JSON lines, or as one live line on a terminal.
class Printer : public EventSink {
public:
    Printer(bool json, bool live) : m_json(json), m_live(live) {}

    void emit(std::string_view event, std::string payload) override
    {
        std::lock_guard lock(m_mutex);
        if (m_json) {
            std::fwrite(payload.data(), 1, payload.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        if (event == "predownload") {
            auto record = json::read<::AheadRecord>(payload);
            if (!record) {
                return;
            }
            m_ahead = std::move(*record);
            if (m_live && !m_json) {
                fmt::print(stderr, "\r{}\033[K", line(*m_ahead));
                std::fflush(stderr);
            }
            return;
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
            fmt::print(stderr, "\r{}\033[K", line(*m_last));
            std::fflush(stderr);
        }
    }

    [[nodiscard]] std::optional<::RunRecord> last() const
    {
        std::lock_guard lock(m_mutex);
        return m_last;
    }
    /// The last pre-download record, if the run went on to one.
    [[nodiscard]] std::optional<::AheadRecord> ahead() const
    {
        std::lock_guard lock(m_mutex);
        return m_ahead;
    }
    [[nodiscard]] bool live() const { return m_live && !m_json; }

private:
    static std::string line(const ::AheadRecord& r)
    {
        ::RunRecord shown;
        shown.phase = "ahead " + r.version;
        shown.done_bytes = r.done_bytes;
        shown.total_bytes = r.total_bytes;
        shown.done_files = r.done_files;
        shown.total_files = r.total_files;
        shown.bytes_per_sec = r.bytes_per_sec;
        return line(shown);
    }

    static std::string line(const ::RunRecord& r)
    {
        constexpr int kWidth = 24;
        const double fraction = r.total_bytes > 0   ? static_cast<double>(r.done_bytes) / static_cast<double>(r.total_bytes)
                                : r.total_files > 0 ? static_cast<double>(r.done_files) / static_cast<double>(r.total_files)
                                                    : 0.0;
        std::string tail = fmt::format("{}/{} files", r.done_files, r.total_files);
        // Checking and scanning move no bytes: their line counts files alone.
        if (r.total_bytes > 0) {
            tail += fmt::format("  {:.1f}/{:.1f} MB  {:.1f} MB/s",
                                static_cast<double>(r.done_bytes) / 1e6,
                                static_cast<double>(r.total_bytes) / 1e6,
                                static_cast<double>(r.bytes_per_sec) / 1e6);
        }
        return tools::bar_line(fmt::format("{:<11}", r.phase), fraction, tail,
                               platform::stderr_columns(), kWidth);
    }

    const bool m_json;
    const bool m_live;
    mutable std::mutex m_mutex;
    std::optional<::RunRecord> m_last;
    std::optional<::AheadRecord> m_ahead;
    std::optional<std::string> m_available;
};

/// After a ready run with --predownload: what became of the next release. 0 when it is
/// at hand or none was announced, 1 when its manifest could not be fetched, was refused,
/// or its pre-download failed.
int report_ahead(const Printer& printer, const Arguments& args)
{
    if (!args.predownload) {
        return 0;
    }
    const auto ahead = printer.ahead();
    if (printer.live() && ahead) {
        fmt::print(stderr, "\n");
    }
    if (!ahead) {
        fmt::print(stderr, "pre-download: no next release to fetch\n");
        return 0;
    }
    if (ahead->state == "ready") {
        fmt::print(stderr, "pre-download: {} (serial {}) at hand, {} files\n", ahead->version,
                   ahead->serial, ahead->total_files);
        return 0;
    }
    const std::string code = ahead->error ? ahead->error->code : "?";
    const std::string detail = ahead->error ? ahead->error->detail : "no detail";
    if (ahead->serial == 0) {
        // The announcement itself could not be had: no release to name.
        fmt::print(stderr, "pre-download: the next release's {} could not be used ({}): {}\n",
                   "manifest.next.json", code, detail);
        return 1;
    }
    fmt::print(stderr, "pre-download of {} (serial {}) stopped ({}): {}\n", ahead->version,
               ahead->serial, code, detail);
    return 1;
}

/// The bytes earlier runs left in part files of the game folder's staging folder: what
/// the coming run resumes instead of receiving.
std::uint64_t part_file_bytes(const std::filesystem::path& game_dir)
{
    // Through the platform layer, which reaches game folders of any path length.
    const std::filesystem::path staging = game_dir / kStateDir / "tmp";
    auto entries = platform::list_folder(staging);
    if (!entries) {
        return 0;
    }
    std::uint64_t total = 0;
    for (const platform::FolderEntry& entry : *entries) {
        if (entry.kind == platform::EntryKind::file && entry.name.extension() == ".part") {
            if (auto info = platform::file_info(staging / entry.name)) {
                total += info->size;
            }
        }
    }
    return total;
}

#ifndef _WIN32
/// Ctrl+Z (SIGTSTP) pauses the run the way the launcher's Pause does, then stops the
/// process; `fg` (SIGCONT) resumes it. The stall rules leave the stop out, so a run
/// stopped for an hour goes on from where each transfer stood instead of giving up on
/// its mirrors. (SIGSTOP cannot be caught: a run stopped by it takes the stop for
/// silent mirrors.) Both signals are blocked in every thread and taken here.
class JobControl {
public:
    /// Blocks the signals; called first thing, before any other thread exists, so that
    /// every thread inherits the mask. Signals that come before `JobControl` exists wait.
    static void block_signals()
    {
        const sigset_t set = signals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

    explicit JobControl(RateLimiter& limiter) : m_limiter(limiter), m_signals(signals())
    {
        m_thread = std::thread([this] { watch(); });
    }
    JobControl(const JobControl&) = delete;
    JobControl& operator=(const JobControl&) = delete;
    ~JobControl()
    {
        pthread_kill(m_thread.native_handle(), SIGUSR2);
        m_thread.join();
    }

private:
    static sigset_t signals()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTSTP);
        sigaddset(&set, SIGCONT);
        sigaddset(&set, SIGUSR2); // our own: the run is over
        return set;
    }

    void watch()
    {
        for (;;) {
            int sig = 0;
            if (sigwait(&m_signals, &sig) != 0 || sig == SIGUSR2) {
                return;
            }
            if (sig == SIGTSTP) {
                m_limiter.pause();
                ::kill(::getpid(), SIGSTOP);
            } else if (sig == SIGCONT) {
                m_limiter.resume();
            }
        }
    }

    RateLimiter& m_limiter;
    const sigset_t m_signals;
    std::thread m_thread;
};
#endif

} // namespace

int main(int argc, char** argv)
{
#ifndef _WIN32
    JobControl::block_signals();
#endif
    platform::keep_freed_memory();
    auto args = parse(platform::utf8_arguments(argc, argv));
    if (!args) {
        return kExitUsage;
    }
    if (args->help) {
        fmt::print("{}{}", kUsage, kHelp);
#ifndef _WIN32
        fmt::print("\nCtrl+Z (SIGTSTP) pauses the run and stops the tool, every transfer kept where it\n"
                   "stood; fg resumes it, and the time stopped never counts as a silent mirror.\n");
#endif
        return 0;
    }
    std::optional<std::filesystem::path> data_dir = args->data_dir ? args->data_dir : resolve_data_dir(kSyncToolId);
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
    // The limit is the command line's alone: a launcher's folder given as --data-dir
    // shares its mark, not the player's speed limit.
    app.download_limiter().set_rate(args->limit_rate);
#ifndef _WIN32
    JobControl job_control(app.download_limiter());
#endif

    Printer printer(args->json, platform::stderr_is_terminal());
    RunOptions options;
    options.game_dir = args->game_dir;
    options.predownload = args->predownload;
    options.on_newer_launcher = [](std::string_view version) {
        fmt::print(stderr, "orvane-sync: the release offers launcher {}; this tool updates the game only\n", version);
    };
    std::size_t listed = 0;
    std::size_t fetched = 0;
    options.on_scanned = [&](std::size_t files, std::size_t to_fetch) {
        listed = files;
        fetched = to_fetch;
    };
    std::vector<std::string> mirror_failures;
    options.on_mirror_failed = [&](std::string_view mirror, const UpdateError& error) {
        mirror_failures.push_back(
            fmt::format("  {}: {} ({})", mirror, error.detail(), error.code()));
    };
    const std::uint64_t resumable = part_file_bytes(args->game_dir);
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
        // The launcher goes on when the mark cannot be saved, and so do we; but an
        // operator should know that a rolled-back mirror would not be noticed.
        if (load_settings(*data_dir).max_serial < app.settings().max_serial) {
            fmt::print(stderr,
                       "orvane-sync: warning: the anti-rollback mark could not be saved in {}; "
                       "an older release would not be refused next time\n",
                       (*data_dir / "settings.json").string());
        }
        // The last record's byte count is the download phase's when there was one. It
        // includes the part files that earlier runs left, which were not received now.
        const std::uint64_t bytes = fetched == 0 ? 0 : last->done_bytes;
        const std::uint64_t resumed = std::min(resumable, bytes);
        fmt::print(
            stderr,
            "ready: {} installed in {} ({} files checked, {} fetched, {:.1f} MB received{})\n",
            last->installed.value_or("?"), args->game_dir.string(), listed, fetched,
            static_cast<double>(bytes - resumed) / 1e6,
            resumed == 0 ? std::string()
                         : fmt::format(", {:.1f} MB resumed from part files",
                                       static_cast<double>(resumed) / 1e6));
        return report_ahead(printer, *args);
    }
    // Every mirror was asked and none delivered: say what each of them answered.
    if (!mirror_failures.empty() && mirror_failures.size() == args->mirrors.size() &&
        last->phase != "ready") {
        fmt::print(stderr, "orvane-sync: no mirror delivered a usable manifest:\n");
        for (const std::string& failure : mirror_failures) {
            fmt::print(stderr, "{}\n", failure);
        }
    }
    if (last->error) {
        fmt::print(stderr, "{} ({}): {}\n", last->phase, last->error->code, last->error->detail);
    }
    return last->phase == "offline" ? 2 : 1;
}
