// The commands that reach S3 destinations: push a release to them, and prune what no
// kept release needs from the mirror folder and them.
#include "commands.hpp"
#include "platform/fs.hpp"
#include "progress.hpp"
#include "prune.hpp"
#include "push.hpp"

#include <array>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <vector>

namespace orvane::publish {
namespace {

/// "67108864", "64MiB" or "1GiB" as bytes.
std::optional<std::uint64_t> parse_size(std::string_view text)
{
    // A number without a suffix is counted in bytes, so the factor starts at 1.
    std::uint64_t unit = 1;
    // The suffix is cut off and its factor kept: "64MiB" leaves "64" with a unit of 1048576, which
    // gives 67108864. The match is case-sensitive.
    for (const auto& [suffix, factor] :
         {std::pair<std::string_view, std::uint64_t>{"KiB", 1ULL << 10},
          {"MiB", 1ULL << 20},
          {"GiB", 1ULL << 30}}) {
        if (text.ends_with(suffix)) {
            text.remove_suffix(suffix.size());
            unit = factor;
            // Stopping at the first match allows one suffix only. Without it "1GiBKiB" would lose
            // both endings, one after the other, and be read as 1 GiB.
            break;
        }
    }
    auto value = parse_u64(text);
    // Dividing first finds an overflow that the multiplication would hide. For GiB the largest
    // number allowed is 17179869183; one more would be exactly 2^64 bytes and wrap to 0.
    if (!value || *value > UINT64_MAX / unit) {
        return std::nullopt;
    }
    return *value * unit;
}

/// The destinations after the mirror folder, each with its endpoint and profile options.
tl::expected<std::vector<PushDestination>, int> destinations_of(const Args& args)
{
    std::vector<PushDestination> destinations;
    // Word 0 is the mirror folder, so the destinations start at 1. With no words after it the
    // result is an empty list, which prune accepts.
    for (std::size_t i = 1; i < args.positional.size(); ++i) {
        PushDestination destination{args.positional[i]};
        // Index 2 is the second destination, the only one to which the options ending in 2 apply.
        const bool second = i == 2;
        // The second destination falls back to --endpoint when --endpoint2 is not given, and the
        // profile below works the same way. Two buckets at one provider thus need each option only
        // once.
        destination.access.endpoint =
            second && args.get("endpoint2") ? args.get("endpoint2") : args.get("endpoint");
        destination.access.profile =
            second && args.get("profile2") ? args.get("profile2") : args.get("profile");
        // The location is parsed here only to refuse a malformed one before any work starts. The
        // parsed form is dropped and the text is what travels on.
        if (auto location = s3::parse_location(destination.text); !location) {
            return tl::unexpected(usage(location.error()));
        }
        destinations.push_back(std::move(destination));
    }
    // This has to wait until the destinations are counted. With fewer than two, the loop above
    // would have ignored these options without a word.
    if ((args.get("endpoint2") || args.get("profile2")) && destinations.size() < 2) {
        return tl::unexpected(usage("--endpoint2 and --profile2 are for a second destination"));
    }
    return destinations;
}

/// The words of prune and push: the mirror folder and up to two destinations, at least
/// `least` of them (`too_few` says so otherwise), and the key of `--pubkey`.
struct MirrorWords {
    // Holds one to three positional words once mirror_words has succeeded, with the mirror folder
    // first.
    Args args;
    PublicKey key;
};

tl::expected<MirrorWords, int> mirror_words(std::span<const std::string> words,
                                            std::span<const std::string_view> known,
                                            std::span<const std::string_view> flags,
                                            std::size_t least, std::string_view too_few)
{
    // parse_args reports a problem as text, which usage() turns into a status. required_key
    // further down returns a status already, so its error is passed on as it is.
    auto args = parse_args(words, known, flags);
    if (!args) {
        return tl::unexpected(usage(args.error()));
    }
    // The minimum is 1 for prune, which can work on the folder alone, and 2 for push, which needs
    // somewhere to send.
    if (args->positional.size() < least) {
        return tl::unexpected(usage(too_few));
    }
    // Three words are the folder and two destinations. Of any surplus, the message names the last
    // word.
    if (args->positional.size() > 3) {
        return tl::unexpected(usage("unexpected argument " + args->positional.back()));
    }
    auto key = required_key(*args);
    if (!key) {
        return tl::unexpected(key.error());
    }
    return MirrorWords{std::move(*args), *key};
}

/// The prune options from the command's words, for an existing mirror folder; the exit
/// status otherwise.
tl::expected<PruneOptions, int> prune_options(std::span<const std::string> words)
{
    static constexpr std::array<std::string_view, 6> kKnown = {"pubkey",  "keep",      "endpoint",
                                                               "profile", "endpoint2", "profile2"};
    static constexpr std::array<std::string_view, 1> kFlags = {"dry-run"};
    // The minimum of 1 means that the list of destinations may stay empty, and print_prune tells
    // the operator what follows from that.
    auto given = mirror_words(words, kKnown, kFlags, 1, "prune needs a mirror folder");
    if (!given) {
        return tl::unexpected(given.error());
    }
    // A reference into `given`, which lives to the end of the function, so the words are not
    // copied.
    const Args& args = given->args;
    PruneOptions options;
    options.key = given->key;
    options.mirror_dir = platform::path_from_utf8(args.positional[0]);
    options.dry_run = args.has("dry-run");
    if (auto keep = args.get("keep")) {
        auto value = parse_u64(*keep);
        // Zero is refused, because it would ask for no release to be kept.
        if (!value || *value < 1) {
            return tl::unexpected(
                usage("--keep must be a whole number of releases, at least 1"));
        }
        options.keep = *value;
    }
    auto destinations = destinations_of(args);
    if (!destinations) {
        return tl::unexpected(destinations.error());
    }
    options.destinations = std::move(*destinations);
    // The folder is looked at last, so wrong words are reported first, as usage. A missing path
    // and a path that is a plain file both end here, as a failure rather than a usage error.
    if (auto info = platform::file_info(options.mirror_dir); !info || !info->directory) {
        return tl::unexpected(
            failed(Failure{options.mirror_dir.string() + " is not a folder"}));
    }
    return options;
}

/// What prune removed, or would remove, for the operator.
void print_prune(const PruneSummary& summary, const PruneOptions& options)
{
    if (options.destinations.empty()) {
        fmt::print("deciding from this folder's history only: what the mirrors serve now was not "
                   "read (name the destinations to keep that too)\n");
    }
    // A destination can serve more than one serial, so they are joined on one line. An empty list
    // gets its own sentence, which tells the operator that nothing there adds to what is kept.
    for (const LiveDestination& live : summary.live) {
        if (live.serials.empty()) {
            fmt::print("{} serves no release\n", live.where);
        } else {
            fmt::print("keeping what {} serves: serial{} {}\n", live.where,
                       live.serials.size() == 1 ? "" : "s", fmt::join(live.serials, ", "));
        }
    }
    // File count and byte total for each place. The map sorts by name, so the closing lines come
    // in that order whatever the order of the removals.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> totals;
    for (const PrunedFile& file : summary.removed) {
        // A dry run prints the same list in other words; summary.removed then holds what would go.
        fmt::print("{} {}: {} ({} bytes)\n", options.dry_run ? "would remove" : "removed",
                   file.where, file.relative, file.size);
        // The first file of a place creates its entry with both numbers at zero. The binding is a
        // reference, so the two additions below change the map itself.
        auto& [count, bytes] = totals[file.where];
        ++count;
        bytes += file.size;
    }
    fmt::print("keeping the files of the last {} releases (serials {})\n", summary.keep,
               fmt::join(summary.kept_serials, ", "));
    // With no totals the loop below prints nothing, so this line is the only sign that the run
    // found no file to remove.
    if (totals.empty()) {
        fmt::print("nothing to remove\n");
    }
    for (const auto& [where, total] : totals) {
        fmt::print("{} {}: {} files, {} bytes ({})\n", options.dry_run ? "would free" : "freed",
                   where, total.first, total.second, human_bytes(total.second));
    }
}

/// How push sends: --parallel, --part-size, --multipart-threshold, --manifest-max-age and
/// --retries; the usage status for a wrong one.
tl::expected<void, int> read_transfer_options(const Args& args, PushOptions& options)
{
    if (auto parallel = args.get("parallel")) {
        auto value = parse_u64(*parallel);
        // The range is checked on the 64-bit value, before the cast below narrows it.
        if (!value || *value < 1 || *value > 64) {
            return tl::unexpected(usage("--parallel must be 1 to 64"));
        }
        options.parallel = static_cast<unsigned>(*value);
    }
    if (auto size = args.get("part-size")) {
        auto value = parse_size(*size);
        // Both limits are compared in bytes, after parse_size has applied the suffix. A bare "8"
        // therefore means 8 bytes and is refused as too small.
        if (!value || *value < kMinPartSize || *value > kMaxPutSize) {
            return tl::unexpected(
                usage("--part-size must be 5MiB to 5GiB (S3's limits for a part)"));
        }
        options.part_size = *value;
    }
    if (auto size = args.get("multipart-threshold")) {
        auto value = parse_size(*size);
        // There is only an upper limit here, so 0 is accepted, unlike for the part size.
        if (!value || *value > kMaxPutSize) {
            return tl::unexpected(
                usage("--multipart-threshold must be a size up to 5GiB, such as 64MiB"));
        }
        options.multipart_threshold = *value;
    }
    if (auto age = args.get("manifest-max-age")) {
        auto value = parse_u64(*age);
        // The limit is 365 days of 86400 seconds. Zero is allowed and is not the same as leaving
        // the option out, as print_push shows.
        if (!value || *value > 31536000) {
            return tl::unexpected(usage("--manifest-max-age must be 0 to 31536000 seconds"));
        }
        options.manifest_max_age = *value;
    }
    if (auto retries = args.get("retries")) {
        auto value = parse_u64(*retries);
        if (!value || *value > 20) {
            return tl::unexpected(usage("--retries must be 0 to 20"));
        }
        // The option counts repeats, while the stored value counts tries with the first one
        // included: --retries 0 gives 1 attempt and --retries 20 gives 21.
        options.retry.attempts = static_cast<int>(*value) + 1;
    }
    return {};
}

/// The push options from the command's words, for an existing mirror folder; the exit
/// status otherwise.
tl::expected<PushOptions, int> push_options(std::span<const std::string> words)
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
    // The minimum of 2 ensures that destinations_of returns at least one destination when it
    // succeeds.
    auto given = mirror_words(words, kKnown, kFlags, 2,
                              "push needs a mirror folder and one or two destinations");
    if (!given) {
        return tl::unexpected(given.error());
    }
    const Args& args = given->args;
    PushOptions options;
    options.key = given->key;
    options.mirror_dir = platform::path_from_utf8(args.positional[0]);
    auto destinations = destinations_of(args);
    if (!destinations) {
        return tl::unexpected(destinations.error());
    }
    options.destinations = std::move(*destinations);
    // Only the options that were given are overwritten; the rest keep the values that PushOptions
    // starts with.
    if (auto transfer = read_transfer_options(args, options); !transfer) {
        return tl::unexpected(transfer.error());
    }
    options.verify_remote = args.has("verify-remote");
    // As for prune, the disk is consulted after all the words have been checked, so a wrong option
    // is reported even when the folder is missing too.
    if (auto info = platform::file_info(options.mirror_dir); !info || !info->directory) {
        return tl::unexpected(
            failed(Failure{options.mirror_dir.string() + " is not a folder"}));
    }
    return options;
}

/// What push sent, for the operator, and what a CDN in front of the stores must do.
void print_push(const PushSummary& summary, const PushOptions& options)
{
    fmt::print("pushed serial {} to {} destination{}\n", summary.serial, summary.urls.size(),
               summary.urls.size() == 1 ? "" : "s");
    fmt::print("  files needed      {} on each\n", summary.needed);
    fmt::print("  uploaded          {} ({})\n", summary.uploaded,
               human_bytes(summary.uploaded_bytes));
    fmt::print("  already there     {}\n", summary.present);
    // Repairs and patches that were left out go to stderr, so those lines can be separated from
    // the summary on stdout.
    for (const std::string& repaired : summary.repaired) {
        fmt::print(stderr, "orvane-publish: {}\n", repaired);
    }
    for (const std::string& left : summary.left_out) {
        fmt::print(stderr,
                   "orvane-publish: {}: not sent, a patch between contents that no release of "
                   "this folder names (prune removes it)\n",
                   left);
    }
    // Printed only when reading back was asked for; otherwise there would be a count of checks
    // that nobody requested. The number sent again is added only when something was repaired.
    if (options.verify_remote) {
        fmt::print("  read back         {}, all intact{}\n", summary.verified,
                   summary.repaired.empty()
                       ? std::string()
                       : fmt::format(" ({} sent again)", summary.repaired.size()));
    }
    for (const std::string& url : summary.urls) {
        fmt::print("  mirror            {}\n", url);
    }
    // The advice repeats the setting of this run. Without --manifest-max-age it says "no-cache",
    // whereas a given 0 says "max-age=0", because the test is whether the option is set and not
    // whether it is zero.
    fmt::print(
        "CDN in front: forward Range requests, do not cache 403 or 404 answers, and keep the "
        "stores' Cache-Control ({} for manifest.json and patch indexes, a year for objects "
        "and patches)\n",
        options.manifest_max_age ? fmt::format("max-age={}", *options.manifest_max_age)
                                 : std::string("no-cache"));
}

} // namespace

int cmd_prune(std::span<const std::string> words)
{
    // prune_options hands its result to prune, and print_prune gets the same options again, which
    // it needs to tell a dry run from a real one.
    return run_command(words, prune_options, prune, print_prune);
}

int cmd_push(std::span<const std::string> words)
{
    return run_command(words, push_options, push, print_push);
}

} // namespace orvane::publish
