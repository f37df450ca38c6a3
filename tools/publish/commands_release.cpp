// The commands that sign: keygen and pubkey for the key, release and resign for the
// mirror folder's manifest.
#include "base/utc_time.hpp"
#include "commands.hpp"
#include "keys.hpp"
#include "layout.hpp"
#include "platform/fs.hpp"
#include "progress.hpp"
#include "release.hpp"
#include "resign.hpp"

#include <array>
#include <fmt/format.h>

namespace orvane::publish {
namespace {

/// keygen and pubkey: one key file named, its public key printed.
template <class GetKey>
int print_public_key(std::span<const std::string> words, GetKey get_key)
{
    // The empty list names no options for these two commands. The read of positional[0] below has
    // no check of its own, so it relies on this call having insisted on one word.
    auto args = command_args(words, {}, 1);
    if (!args) {
        return args.error();
    }
    auto key = get_key(args->positional[0]);
    if (!key) {
        // A key that can't be made or read ends through failed(), while wrong words above have
        // already brought their own status from command_args.
        return failed(key.error());
    }
    fmt::print("{}\n", key->public_hex());
    return kExitOk;
}

/// How the release is stored and how long it is signed for: --gzip, --deltas,
/// --delta-level and --expires-in; the usage status for a wrong one.
tl::expected<void, int> read_storage_options(const Args& args, ReleaseOptions& options)
{
    // Each option here is read only when given, so an absent one leaves the value that
    // ReleaseOptions starts with.
    if (auto gzip = args.get("gzip")) {
        if (*gzip == "auto") {
            options.gzip = GzipMode::automatic;
        } else if (*gzip == "always") {
            options.gzip = GzipMode::always;
        } else if (*gzip == "never") {
            options.gzip = GzipMode::never;
        } else {
            return tl::unexpected(usage("--gzip must be auto, always or never"));
        }
    }
    if (auto deltas = args.get("deltas")) {
        // The upper bound is checked on the 64-bit value, before the cast to unsigned narrows it.
        // A value of 0 passes, since it is the way to ask for no patches.
        auto value = parse_u64(*deltas);
        if (!value || *value > 1000) {
            return tl::unexpected(
                usage("--deltas must be a whole number of releases (0 makes no patches)"));
        }
        options.deltas.releases = static_cast<unsigned>(*value);
    }
    if (auto level = args.get("delta-level")) {
        auto value = parse_u64(*level);
        if (!value || *value < 1 || *value > 22) {
            return tl::unexpected(usage("--delta-level must be 1 to 22"));
        }
        options.deltas.level = static_cast<int>(*value);
    }
    if (auto expires_in = args.get("expires-in")) {
        // The parsed duration goes straight into the optional member, which is then tested. A
        // duration that can't be read therefore ends the command, and can't be mistaken for an
        // option that was not given.
        options.expires_in = utc::parse_duration(*expires_in);
        if (!options.expires_in) {
            return tl::unexpected(usage(duration_problem("--expires-in")));
        }
    }
    return {};
}

/// The release options from the command's words; the usage status for a wrong one.
tl::expected<ReleaseOptions, int> release_options(std::span<const std::string> words)
{
    // The count must match the names. A larger one would still compile and leave empty names at
    // the end of the list, so change it together with the entries.
    static constexpr std::array<std::string_view, 14> kKnown = {
        "key",    "from",       "to",       "client-version",   "game-exe",
        "serial", "build",      "launcher", "launcher-version", "gzip",
        "deltas", "delta-level", "expires-in", "available-at"};
    static constexpr std::array<std::string_view, 2> kFlags = {"trust-existing", "next"};
    auto args = command_args(words, kKnown, 0, kFlags);
    if (!args) {
        return tl::unexpected(args.error());
    }
    // This loop must come before everything below that dereferences args->get() for these five
    // names without a test of its own.
    for (const char* required : {"key", "from", "to", "client-version", "game-exe"}) {
        if (!args->get(required)) {
            return tl::unexpected(usage(fmt::format("--{} is required", required)));
        }
    }
    // Players see the version; an empty one is always a slip of the script that calls us.
    if (args->get("client-version")->empty()) {
        return tl::unexpected(usage("--client-version must not be empty"));
    }
    ReleaseOptions options;
    options.trust_existing = args->has("trust-existing");
    options.next = args->has("next");
    // This depends on options.next, set just above. A start time is refused for an ordinary
    // release, because it belongs to one published as the next.
    if (auto at = args->get("available-at")) {
        if (!options.next) {
            return tl::unexpected(usage("--available-at goes with --next"));
        }
        const auto when = utc::parse(*at);
        if (!when) {
            return tl::unexpected(usage(
                fmt::format("--available-at {} is not a UTC time like 2026-12-20T10:00Z", *at)));
        }
        options.available_at = static_cast<std::uint64_t>(*when);
    }
    options.key_file = platform::path_from_utf8(*args->get("key"));
    options.game_dir = platform::path_from_utf8(*args->get("from"));
    options.mirror_dir = platform::path_from_utf8(*args->get("to"));
    options.client_version = *args->get("client-version");
    options.game_exe = *args->get("game-exe");
    if (auto serial = args->get("serial")) {
        // The optional member takes the result directly and is then tested, so a number that can't
        // be read is refused and does not pass for a missing --serial. Without the option the
        // member stays as it was.
        options.serial = parse_u64(*serial);
        if (!options.serial) {
            return tl::unexpected(usage("--serial must be a whole number"));
        }
    }
    if (auto build = args->get("build")) {
        auto value = parse_u64(*build);
        if (!value) {
            return tl::unexpected(usage("--build must be a whole number"));
        }
        options.build = *value;
    }
    const auto launcher = args->get("launcher");
    const auto launcher_version = args->get("launcher-version");
    // The two are compared as "given or not": --launcher alone makes true != false and is refused,
    // while both or neither pass. That is why the block below can dereference launcher_version
    // after testing only launcher.
    if (launcher.has_value() != launcher_version.has_value()) {
        return tl::unexpected(usage("--launcher and --launcher-version go together"));
    }
    if (launcher) {
        options.launcher_file = platform::path_from_utf8(*launcher);
        options.launcher_version = *launcher_version;
    }
    // The storage options are written into the same object. On a wrong one the half-filled options
    // are dropped and only the status goes back.
    if (auto stored = read_storage_options(*args, options); !stored) {
        return tl::unexpected(stored.error());
    }
    return options;
}

/// What a release did, for the operator.
void print_release(const ReleaseSummary& summary, const ReleaseOptions& options)
{
    // Repairs go to stderr, so they stay apart from the summary on stdout. Their number is printed
    // again near the end of that summary.
    for (const std::string& damaged : summary.repaired) {
        fmt::print(stderr, "orvane-publish: {}; written again from the game folder\n", damaged);
    }
    if (summary.next) {
        fmt::print("published serial {} to {} as the next release (manifest.json unchanged)\n",
                   summary.serial, options.mirror_dir.string());
    } else {
        fmt::print("published serial {} to {}\n", summary.serial, options.mirror_dir.string());
    }
    // Set when this release took the place of a waiting next release. The value printed is that
    // release's serial, not this one's.
    if (summary.replaced_next) {
        fmt::print("  the next release {} is current now; manifest.next.json removed\n",
                   *summary.replaced_next);
    }
    fmt::print("  files             {}\n", summary.files);
    // The last number is derived: 120 objects with 15 new ones print as 105 already there. It
    // holds only while new_objects counts a part of objects.
    fmt::print("  distinct objects  {} ({} new, {} already there)\n", summary.objects,
               summary.new_objects, summary.objects - summary.new_objects);
    fmt::print("  bytes             {} ({})\n", summary.bytes, human_bytes(summary.bytes));
    fmt::print("  compressed bytes  {} ({}, what a new installation downloads)\n",
               summary.stored_bytes, human_bytes(summary.stored_bytes));
    // With --deltas 0 there is no patch line at all, rather than one full of zeros.
    if (options.deltas.releases > 0) {
        fmt::print("  patches           {} of {} changed files ({})\n", summary.deltas.patches,
                   summary.deltas.considered, human_bytes(summary.deltas.bytes));
    }
    // The name is padded to 17 columns and followed by a space, which matches the 18 columns of
    // the fixed labels around it. A longer name is not cut; it pushes its number to the right.
    fmt::print("  {:<17} {} bytes\n", summary.next ? kNextManifestName : kManifestName,
               summary.manifest_bytes);
    if (summary.available_at) {
        // The time was made unsigned when the options were read, and utc::format is given a signed
        // one, hence the cast back.
        fmt::print("  available at      {}\n", utc::format(static_cast<std::int64_t>(*summary.available_at)));
    }
    fmt::print("  serial            {}\n", summary.serial);
    if (summary.expires) {
        fmt::print("  expires           {}\n", expiry_text(*summary.expires));
    }
    // Printed even when it is zero, unlike the optional lines above.
    fmt::print("  repaired objects  {}\n", summary.repaired.size());
    fmt::print("  signed for key    {}\n", summary.public_key);
}

} // namespace

int cmd_keygen(std::span<const std::string> words)
{
    // The lambda is the whole difference between keygen and pubkey: this one makes a new key in
    // the named file, the other reads an existing one. Both then print only the public half.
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

int cmd_release(std::span<const std::string> words)
{
    // The three functions must fit together: release_options turns the words into ReleaseOptions
    // or an exit status, release turns those into a summary, and print_release gets the summary
    // together with the same options.
    return run_command(words, release_options, release, print_release);
}

int cmd_resign(std::span<const std::string> words)
{
    // This command reads its words and prints its result itself, without the run_command path that
    // release takes, so a change to that path does not reach it.
    static constexpr std::array<std::string_view, 3> kKnown = {"key", "to", "expires-in"};
    auto args = command_args(words, kKnown, 0);
    if (!args) {
        return args.error();
    }
    // Here --expires-in is required too, while release accepts its absence. The loop also makes
    // the three unchecked dereferences below valid.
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
    // Present only when a waiting next release had to be signed again as well, so the operator
    // sees both new serials.
    if (summary->next_serial) {
        fmt::print("  the next release in manifest.json's way is signed again as serial {}\n",
                   *summary->next_serial);
    }
    return kExitOk;
}

} // namespace orvane::publish
