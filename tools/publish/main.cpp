// orvane-publish: the publisher's side of the launcher's update channel. Every rule it
// applies to a release is the launcher's own code, so what it publishes is exactly what
// the launcher accepts.
#include "check.hpp"
#include "cli.hpp"
#include "failure.hpp"
#include "help.hpp"
#include "keys.hpp"
#include "layout.hpp"
#include "manifest_json.hpp"
#include "mirror_reader.hpp"
#include "base/utc_time.hpp"
#include "platform/arguments.hpp"
#include "platform/fs.hpp"
#include "progress.hpp"
#include "prune.hpp"
#include "push.hpp"
#include "release.hpp"
#include "resign.hpp"
#include "serve.hpp"
#include "update/manifest.hpp"

#include <array>
#include <cstdio>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace orvane::publish {
namespace {

int usage(std::string_view problem)
{
    if (!problem.empty()) {
        fmt::print(stderr, "orvane-publish: {}\n", problem);
    }
    std::fputs(usage_text().data(), stderr);
    return kExitUsage;
}

int failed(const Failure& failure)
{
    fmt::print(stderr, "orvane-publish: {}\n", failure.message);
    return kExitFailure;
}

/// Parses the words after the command, insisting on exactly `positional` positional words.
tl::expected<Args, int> command_args(std::span<const std::string> words,
                                     std::span<const std::string_view> known,
                                     std::size_t positional,
                                     std::span<const std::string_view> flags = {})
{
    auto args = parse_args(words, known, flags);
    if (!args) {
        return tl::unexpected(usage(args.error()));
    }
    if (args->positional.size() != positional) {
        return tl::unexpected(usage(args->positional.size() < positional
                                        ? "missing argument"
                                        : "unexpected argument " + args->positional.back()));
    }
    return std::move(*args);
}

/// What check and decode are given: `--pubkey HEX` and one mirror or file.
struct KeyedTarget {
    std::string target;
    PublicKey key;
};

/// The public key of `--pubkey`, which the command requires; the usage status otherwise.
tl::expected<PublicKey, int> required_key(const Args& args)
{
    auto hex = args.get("pubkey");
    if (!hex) {
        return tl::unexpected(usage("--pubkey is required"));
    }
    auto key = parse_public_key(*hex);
    if (!key) {
        return tl::unexpected(usage("--pubkey must be 64 hexadecimal digits"));
    }
    return *key;
}

tl::expected<KeyedTarget, int> keyed_target(std::span<const std::string> words,
                                            std::span<const std::string_view> more = {},
                                            Args* all = nullptr)
{
    std::vector<std::string_view> known{"pubkey"};
    known.insert(known.end(), more.begin(), more.end());
    auto args = command_args(words, known, 1);
    if (!args) {
        return tl::unexpected(args.error());
    }
    if (all != nullptr) {
        *all = *args;
    }
    auto key = required_key(*args);
    if (!key) {
        return tl::unexpected(key.error());
    }
    return KeyedTarget{args->positional[0], *key};
}

/// keygen and pubkey: one key file named, its public key printed.
template <class GetKey>
int print_public_key(std::span<const std::string> words, GetKey get_key)
{
    auto args = command_args(words, {}, 1);
    if (!args) {
        return args.error();
    }
    auto key = get_key(args->positional[0]);
    if (!key) {
        return failed(key.error());
    }
    fmt::print("{}\n", key->public_hex());
    return kExitOk;
}

int cmd_keygen(std::span<const std::string> words)
{
    return print_public_key(words, [](const std::string& file) {
        return SigningKey::generate(platform::path_from_utf8(file));
    });
}

int cmd_pubkey(std::span<const std::string> words)
{
    return print_public_key(words, [](const std::string& file) {
        return SigningKey::load(platform::path_from_utf8(file));
    });
}

/// What a wrong duration is told.
std::string duration_problem(std::string_view option)
{
    return fmt::format("{} must be a whole number and a unit s, m, h, d or w (14d, 12h), "
                       "at most 100 years",
                       option);
}

/// "2026-12-31T10:00:00Z (in 13 days 22 hours)" or "… (2 hours ago)".
std::string expiry_text(std::uint64_t expires)
{
    const std::int64_t at = static_cast<std::int64_t>(expires);
    const std::int64_t left = at - utc::now();
    const std::int64_t span = left < 0 ? -left : left;
    std::string amount;
    if (span >= 86400) {
        amount = fmt::format("{} days {} hours", span / 86400, span % 86400 / 3600);
    } else if (span >= 3600) {
        amount = fmt::format("{} hours {} minutes", span / 3600, span % 3600 / 60);
    } else {
        amount = fmt::format("{} minutes {} seconds", span / 60, span % 60);
    }
    return fmt::format("{} ({})", utc::format(at),
                       left > 0 ? "in " + amount : amount + " ago, expired");
}

int cmd_release(std::span<const std::string> words)
{
    static constexpr std::array<std::string_view, 14> kKnown = {
        "key",    "from",       "to",       "client-version",   "game-exe",
        "serial", "build",      "launcher", "launcher-version", "gzip",
        "deltas", "delta-level", "expires-in", "available-at"};
    static constexpr std::array<std::string_view, 2> kFlags = {"trust-existing", "next"};
    auto args = command_args(words, kKnown, 0, kFlags);
    if (!args) {
        return args.error();
    }
    for (const char* required : {"key", "from", "to", "client-version", "game-exe"}) {
        if (!args->get(required)) {
            return usage(fmt::format("--{} is required", required));
        }
    }
    // Players see the version; an empty one is always a slip of the script that calls us.
    if (args->get("client-version")->empty()) {
        return usage("--client-version must not be empty");
    }
    ReleaseOptions options;
    options.trust_existing = args->has("trust-existing");
    options.next = args->has("next");
    if (auto at = args->get("available-at")) {
        if (!options.next) {
            return usage("--available-at goes with --next");
        }
        const auto when = utc::parse(*at);
        if (!when) {
            return usage(fmt::format("--available-at {} is not a UTC time like 2026-12-20T10:00Z", *at));
        }
        options.available_at = static_cast<std::uint64_t>(*when);
    }
    options.key_file = platform::path_from_utf8(*args->get("key"));
    options.game_dir = platform::path_from_utf8(*args->get("from"));
    options.mirror_dir = platform::path_from_utf8(*args->get("to"));
    options.client_version = *args->get("client-version");
    options.game_exe = *args->get("game-exe");
    if (auto serial = args->get("serial")) {
        options.serial = parse_u64(*serial);
        if (!options.serial) {
            return usage("--serial must be a whole number");
        }
    }
    if (auto build = args->get("build")) {
        auto value = parse_u64(*build);
        if (!value) {
            return usage("--build must be a whole number");
        }
        options.build = *value;
    }
    const auto launcher = args->get("launcher");
    const auto launcher_version = args->get("launcher-version");
    if (launcher.has_value() != launcher_version.has_value()) {
        return usage("--launcher and --launcher-version go together");
    }
    if (launcher) {
        options.launcher_file = platform::path_from_utf8(*launcher);
        options.launcher_version = *launcher_version;
    }
    if (auto gzip = args->get("gzip")) {
        if (*gzip == "auto") {
            options.gzip = GzipMode::automatic;
        } else if (*gzip == "always") {
            options.gzip = GzipMode::always;
        } else if (*gzip == "never") {
            options.gzip = GzipMode::never;
        } else {
            return usage("--gzip must be auto, always or never");
        }
    }
    if (auto deltas = args->get("deltas")) {
        auto value = parse_u64(*deltas);
        if (!value || *value > 1000) {
            return usage("--deltas must be a whole number of releases (0 makes no patches)");
        }
        options.deltas.releases = static_cast<unsigned>(*value);
    }
    if (auto level = args->get("delta-level")) {
        auto value = parse_u64(*level);
        if (!value || *value < 1 || *value > 22) {
            return usage("--delta-level must be 1 to 22");
        }
        options.deltas.level = static_cast<int>(*value);
    }

    if (auto expires_in = args->get("expires-in")) {
        options.expires_in = utc::parse_duration(*expires_in);
        if (!options.expires_in) {
            return usage(duration_problem("--expires-in"));
        }
    }

    auto summary = release(options);
    if (!summary) {
        return failed(summary.error());
    }
    for (const std::string& damaged : summary->repaired) {
        fmt::print(stderr, "orvane-publish: {}; written again from the game folder\n", damaged);
    }
    if (summary->next) {
        fmt::print("published serial {} to {} as the next release (manifest.json unchanged)\n",
                   summary->serial, options.mirror_dir.string());
    } else {
        fmt::print("published serial {} to {}\n", summary->serial, options.mirror_dir.string());
    }
    if (summary->replaced_next) {
        fmt::print("  the next release {} is current now; manifest.next.json removed\n",
                   *summary->replaced_next);
    }
    fmt::print("  files             {}\n", summary->files);
    fmt::print("  distinct objects  {} ({} new, {} already there)\n", summary->objects,
               summary->new_objects, summary->objects - summary->new_objects);
    fmt::print("  bytes             {} ({})\n", summary->bytes, human_bytes(summary->bytes));
    fmt::print("  compressed bytes  {} ({}, what a new installation downloads)\n",
               summary->stored_bytes, human_bytes(summary->stored_bytes));
    if (options.deltas.releases > 0) {
        fmt::print("  patches           {} of {} changed files ({})\n", summary->deltas.patches,
                   summary->deltas.considered, human_bytes(summary->deltas.bytes));
    }
    fmt::print("  {:<17} {} bytes\n", summary->next ? kNextManifestName : kManifestName,
               summary->manifest_bytes);
    if (summary->available_at) {
        fmt::print("  available at      {}\n", utc::format(static_cast<std::int64_t>(*summary->available_at)));
    }
    fmt::print("  serial            {}\n", summary->serial);
    if (summary->expires) {
        fmt::print("  expires           {}\n", expiry_text(*summary->expires));
    }
    fmt::print("  repaired objects  {}\n", summary->repaired.size());
    fmt::print("  signed for key    {}\n", summary->public_key);
    return kExitOk;
}

int cmd_resign(std::span<const std::string> words)
{
    static constexpr std::array<std::string_view, 3> kKnown = {"key", "to", "expires-in"};
    auto args = command_args(words, kKnown, 0);
    if (!args) {
        return args.error();
    }
    for (const char* required : {"key", "to", "expires-in"}) {
        if (!args->get(required)) {
            return usage(fmt::format("--{} is required", required));
        }
    }
    ResignOptions options;
    options.key_file = platform::path_from_utf8(*args->get("key"));
    options.mirror_dir = platform::path_from_utf8(*args->get("to"));
    auto expires_in = utc::parse_duration(*args->get("expires-in"));
    if (!expires_in) {
        return usage(duration_problem("--expires-in"));
    }
    options.expires_in = *expires_in;
    auto summary = resign(options);
    if (!summary) {
        return failed(summary.error());
    }
    fmt::print("signed serial {} again as serial {} in {}\n", summary->previous_serial,
               summary->serial, options.mirror_dir.string());
    fmt::print("  expires  {}\n", expiry_text(summary->expires));
    if (summary->next_serial) {
        fmt::print("  the next release in manifest.json's way is signed again as serial {}\n",
                   *summary->next_serial);
    }
    return kExitOk;
}

int cmd_check(std::span<const std::string> words)
{
    // `--deltas` is a switch; every other option takes a value.
    std::vector<std::string> rest;
    bool decode_deltas = false;
    for (const std::string& word : words) {
        if (word == "--deltas") {
            decode_deltas = true;
        } else {
            rest.push_back(word);
        }
    }
    // `--endpoint` and `--profile` are for an S3 mirror.
    static constexpr std::array<std::string_view, 3> kMore = {"warn-within", "endpoint", "profile"};
    Args args;
    auto given = keyed_target(rest, kMore, &args);
    if (!given) {
        return given.error();
    }
    const std::string warn_text = args.get("warn-within").value_or("1d");
    const auto warn_within = utc::parse_duration(warn_text);
    if (!warn_within) {
        return usage(duration_problem("--warn-within"));
    }
    s3::AccessOptions access;
    access.endpoint = args.get("endpoint");
    access.profile = args.get("profile");
    auto mirror = open_mirror(given->target, access);
    if (!mirror) {
        return failed(Failure{mirror.error()});
    }
    const CheckReport report = check_mirror(**mirror, given->key, decode_deltas);
    for (const std::string& problem : report.problems) {
        fmt::print("{}\n", problem);
    }
    if (report.problems.empty()) {
        fmt::print("serial {}: {} files, {} objects, {} patches{}, all present and intact\n",
                   report.serial, report.files, report.objects, report.patches,
                   decode_deltas ? " (each decoded)" : "");
        if (report.next) {
            fmt::print("next: serial {}: {} files, {} objects, {} patches, all present and intact{}\n",
                       report.next->serial, report.next->files, report.next->objects,
                       report.next->patches,
                       report.next->available_at
                           ? "; available " + utc::format(static_cast<std::int64_t>(*report.next->available_at))
                           : std::string());
        }
        if (!report.expires) {
            fmt::print("expires: never\n");
            return kExitOk;
        }
        fmt::print("expires: {}\n", expiry_text(*report.expires));
        const std::int64_t left = static_cast<std::int64_t>(*report.expires) - utc::now();
        if (left <= 0) {
            fmt::print("launchers no longer update from this release: sign it again with "
                       "resign, or publish a new one\n");
            return kExitExpired;
        }
        if (left <= *warn_within) {
            fmt::print("expires within {}: sign it again with resign before then\n",
                       warn_text);
            return kExitExpiresSoon;
        }
        return kExitOk;
    }
    fmt::print("{} problem{} found\n", report.problems.size(),
               report.problems.size() == 1 ? "" : "s");
    return kExitFailure;
}

int cmd_decode(std::span<const std::string> words)
{
    auto given = keyed_target(words);
    if (!given) {
        return given.error();
    }
    // Failures come out as the launcher's own error record, so scripts and tests can
    // compare them with what a player's launcher would report.
    const std::filesystem::path file = platform::path_from_utf8(given->target);
    auto report_error = [](const UpdateError& error) {
        fmt::print("{}\n", error.to_json());
        return kExitFailure;
    };
    // The launcher's I/O error record, with the file it concerns.
    const auto io_error = [&file](SysError error) {
        return io_error_at(std::move(error), file.string());
    };
    auto info = platform::file_info(file);
    if (!info) {
        return report_error(io_error(info.error()));
    }
    if (info->size > kMaxEnvelopeSize) {
        return report_error(UpdateError::manifest("too large"));
    }
    auto bytes = platform::read_file(file);
    if (!bytes) {
        return report_error(io_error(bytes.error()));
    }
    auto manifest = decode_manifest(std::move(*bytes), given->key);
    if (!manifest) {
        return report_error(manifest.error());
    }
    fmt::print("{}\n", manifest_summary_json(*manifest));
    return kExitOk;
}

int cmd_serve(std::span<const std::string> words)
{
    static constexpr std::array<std::string_view, 3> kKnown = {"bind", "port", "prefix"};
    auto args = command_args(words, kKnown, 1);
    if (!args) {
        return args.error();
    }
    ServeOptions options;
    options.mirror = platform::path_from_utf8(args->positional[0]);
    if (auto bind = args->get("bind")) {
        options.bind = *bind;
    }
    if (auto port = args->get("port")) {
        auto value = parse_u64(*port);
        if (!value || *value > 65535) {
            return usage("--port must be 0 to 65535");
        }
        options.port = static_cast<int>(*value);
    }
    if (auto prefix = args->get("prefix")) {
        auto normalized = normalize_prefix(*prefix);
        if (!normalized) {
            return usage("--prefix must be a plain URL path such as /taldrenor/live");
        }
        options.prefix = *normalized;
    }
    if (auto info = platform::file_info(options.mirror); !info || !info->directory) {
        return failed(Failure{options.mirror.string() + " is not a folder"});
    }
    return serve(options);
}

/// "67108864", "64MiB" or "1GiB" as bytes.
std::optional<std::uint64_t> parse_size(std::string_view text)
{
    std::uint64_t unit = 1;
    for (const auto& [suffix, factor] :
         {std::pair<std::string_view, std::uint64_t>{"KiB", 1ULL << 10},
          {"MiB", 1ULL << 20},
          {"GiB", 1ULL << 30}}) {
        if (text.ends_with(suffix)) {
            text.remove_suffix(suffix.size());
            unit = factor;
            break;
        }
    }
    auto value = parse_u64(text);
    if (!value || *value > UINT64_MAX / unit) {
        return std::nullopt;
    }
    return *value * unit;
}

/// The destinations after the mirror folder, each with its endpoint and profile options.
tl::expected<std::vector<PushDestination>, int> destinations_of(const Args& args)
{
    std::vector<PushDestination> destinations;
    for (std::size_t i = 1; i < args.positional.size(); ++i) {
        PushDestination destination{args.positional[i]};
        const bool second = i == 2;
        destination.access.endpoint =
            second && args.get("endpoint2") ? args.get("endpoint2") : args.get("endpoint");
        destination.access.profile =
            second && args.get("profile2") ? args.get("profile2") : args.get("profile");
        if (auto location = s3::parse_location(destination.text); !location) {
            return tl::unexpected(usage(location.error()));
        }
        destinations.push_back(std::move(destination));
    }
    if ((args.get("endpoint2") || args.get("profile2")) && destinations.size() < 2) {
        return tl::unexpected(usage("--endpoint2 and --profile2 are for a second destination"));
    }
    return destinations;
}

int cmd_prune(std::span<const std::string> words)
{
    static constexpr std::array<std::string_view, 6> kKnown = {"pubkey",  "keep",      "endpoint",
                                                               "profile", "endpoint2", "profile2"};
    static constexpr std::array<std::string_view, 1> kFlags = {"dry-run"};
    auto args = parse_args(words, kKnown, kFlags);
    if (!args) {
        return usage(args.error());
    }
    if (args->positional.empty()) {
        return usage("prune needs a mirror folder");
    }
    if (args->positional.size() > 3) {
        return usage("unexpected argument " + args->positional.back());
    }
    auto key = required_key(*args);
    if (!key) {
        return key.error();
    }
    PruneOptions options;
    options.key = *key;
    options.mirror_dir = platform::path_from_utf8(args->positional[0]);
    options.dry_run = args->has("dry-run");
    if (auto keep = args->get("keep")) {
        auto value = parse_u64(*keep);
        if (!value || *value < 1) {
            return usage("--keep must be a whole number of releases, at least 1");
        }
        options.keep = *value;
    }
    auto destinations = destinations_of(*args);
    if (!destinations) {
        return destinations.error();
    }
    options.destinations = std::move(*destinations);
    if (auto info = platform::file_info(options.mirror_dir); !info || !info->directory) {
        return failed(Failure{options.mirror_dir.string() + " is not a folder"});
    }
    auto summary = prune(options);
    if (!summary) {
        return failed(summary.error());
    }
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> totals;
    for (const PrunedFile& file : summary->removed) {
        fmt::print("{} {}: {} ({} bytes)\n", options.dry_run ? "would remove" : "removed",
                   file.where, file.relative, file.size);
        auto& [count, bytes] = totals[file.where];
        ++count;
        bytes += file.size;
    }
    fmt::print("keeping the files of the last {} releases (serials {})\n", summary->keep,
               fmt::join(summary->kept_serials, ", "));
    if (totals.empty()) {
        fmt::print("nothing to remove\n");
    }
    for (const auto& [where, total] : totals) {
        fmt::print("{} {}: {} files, {} bytes ({})\n", options.dry_run ? "would free" : "freed",
                   where, total.first, total.second, human_bytes(total.second));
    }
    return kExitOk;
}

int cmd_push(std::span<const std::string> words)
{
    static constexpr std::array<std::string_view, 10> kKnown = {"pubkey",
                                                                "endpoint",
                                                                "profile",
                                                                "endpoint2",
                                                                "profile2",
                                                                "parallel",
                                                                "multipart-threshold",
                                                                "part-size",
                                                                "manifest-max-age",
                                                                "retries"};
    static constexpr std::array<std::string_view, 1> kFlags = {"verify-remote"};
    auto args = parse_args(words, kKnown, kFlags);
    if (!args) {
        return usage(args.error());
    }
    if (args->positional.size() < 2) {
        return usage("push needs a mirror folder and one or two destinations");
    }
    if (args->positional.size() > 3) {
        return usage("unexpected argument " + args->positional.back());
    }
    auto key = required_key(*args);
    if (!key) {
        return key.error();
    }
    PushOptions options;
    options.key = *key;
    options.mirror_dir = platform::path_from_utf8(args->positional[0]);
    auto destinations = destinations_of(*args);
    if (!destinations) {
        return destinations.error();
    }
    options.destinations = std::move(*destinations);
    if (auto parallel = args->get("parallel")) {
        auto value = parse_u64(*parallel);
        if (!value || *value < 1 || *value > 64) {
            return usage("--parallel must be 1 to 64");
        }
        options.parallel = static_cast<unsigned>(*value);
    }
    if (auto size = args->get("part-size")) {
        auto value = parse_size(*size);
        if (!value || *value < kMinPartSize || *value > kMaxPutSize) {
            return usage("--part-size must be 5MiB to 5GiB (S3's limits for a part)");
        }
        options.part_size = *value;
    }
    if (auto size = args->get("multipart-threshold")) {
        auto value = parse_size(*size);
        if (!value || *value > kMaxPutSize) {
            return usage("--multipart-threshold must be a size up to 5GiB, such as 64MiB");
        }
        options.multipart_threshold = *value;
    }
    if (auto age = args->get("manifest-max-age")) {
        auto value = parse_u64(*age);
        if (!value || *value > 31536000) {
            return usage("--manifest-max-age must be 0 to 31536000 seconds");
        }
        options.manifest_max_age = *value;
    }
    if (auto retries = args->get("retries")) {
        auto value = parse_u64(*retries);
        if (!value || *value > 20) {
            return usage("--retries must be 0 to 20");
        }
        options.retry.attempts = static_cast<int>(*value) + 1;
    }
    options.verify_remote = args->has("verify-remote");
    if (auto info = platform::file_info(options.mirror_dir); !info || !info->directory) {
        return failed(Failure{options.mirror_dir.string() + " is not a folder"});
    }

    auto summary = push(options);
    if (!summary) {
        return failed(summary.error());
    }
    fmt::print("pushed serial {} to {} destination{}\n", summary->serial, summary->urls.size(),
               summary->urls.size() == 1 ? "" : "s");
    fmt::print("  files needed      {} on each\n", summary->needed);
    fmt::print("  uploaded          {} ({})\n", summary->uploaded,
               human_bytes(summary->uploaded_bytes));
    fmt::print("  already there     {}\n", summary->present);
    for (const std::string& repaired : summary->repaired) {
        fmt::print(stderr, "orvane-publish: {}\n", repaired);
    }
    if (options.verify_remote) {
        fmt::print("  read back         {}, all intact{}\n", summary->verified,
                   summary->repaired.empty()
                       ? std::string()
                       : fmt::format(" ({} sent again)", summary->repaired.size()));
    }
    for (const std::string& url : summary->urls) {
        fmt::print("  mirror            {}\n", url);
    }
    fmt::print(
        "CDN in front: forward Range requests, do not cache 403 or 404 answers, and keep the "
        "stores' Cache-Control ({} for manifest.json and patch indexes, a year for objects "
        "and patches)\n",
        options.manifest_max_age ? fmt::format("max-age={}", *options.manifest_max_age)
                                 : std::string("no-cache"));
    return kExitOk;
}

/// Whether a command's words ask for its help (before any `--`).
bool wants_help(std::span<const std::string> words)
{
    for (const std::string& word : words) {
        if (word == "--") {
            return false;
        }
        if (word == "--help" || word == "-h") {
            return true;
        }
    }
    return false;
}

} // namespace
} // namespace orvane::publish

int main(int argc, char** argv)
{
    using namespace orvane::publish;
    std::vector<std::string> words = orvane::platform::utf8_arguments(argc, argv);
    if (!words.empty()) {
        words.erase(words.begin());
    }
    if (words.empty()) {
        return usage("");
    }
    const std::string command = words.front();
    const std::span<const std::string> rest = std::span(words).subspan(1);
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(overview_help().data(), stdout);
        return kExitOk;
    }
    if (auto help = command_help(command); help && wants_help(rest)) {
        std::fputs(help->c_str(), stdout);
        return kExitOk;
    }
    try {
        if (command == "keygen") {
            return cmd_keygen(rest);
        }
        if (command == "pubkey") {
            return cmd_pubkey(rest);
        }
        if (command == "release") {
            return cmd_release(rest);
        }
        if (command == "resign") {
            return cmd_resign(rest);
        }
        if (command == "check") {
            return cmd_check(rest);
        }
        if (command == "decode") {
            return cmd_decode(rest);
        }
        if (command == "serve") {
            return cmd_serve(rest);
        }
        if (command == "push") {
            return cmd_push(rest);
        }
        if (command == "prune") {
            return cmd_prune(rest);
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "orvane-publish: internal error: {}\n", e.what());
        return kExitFailure;
    }
    return usage("unknown command " + command);
}
