// The commands that read a mirror: check it, decode one manifest, and serve a mirror
// folder over HTTP.
#include "base/utc_time.hpp"
#include "check.hpp"
#include "commands.hpp"
#include "layout.hpp"
#include "manifest_json.hpp"
#include "mirror_reader.hpp"
#include "platform/fs.hpp"
#include "serve.hpp"
#include "update/manifest.hpp"

#include <array>
#include <filesystem>
#include <fmt/format.h>
#include <vector>

namespace orvane::publish {

// Answers with the exit status: failure if there is any problem, otherwise expired, expiring soon
// or success, judged by the current release's expiry. Problems go to standard output, one per
// line, while wrong words and a mirror that does not open are reported on standard error.
int cmd_check(std::span<const std::string> words)
{
    // `--deltas` is a switch; every other option takes a value.
    std::vector<std::string> rest;
    // The switch is taken out here because keyed_target has no way to be told of flags and would
    // answer "unknown option --deltas".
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
    // KeyedTarget carries only the target and the key; the other options come back through `args`.
    Args args;
    auto given = keyed_target(rest, kMore, &args);
    if (!given) {
        return given.error();
    }
    const std::string warn_text = args.get("warn-within").value_or("1d");
    // Parsed before the mirror is opened, so a mistyped duration is reported without waiting for
    // the whole check.
    const auto warn_within = utc::parse_duration(warn_text);
    if (!warn_within) {
        return usage(duration_problem("--warn-within"));
    }
    s3::AccessOptions access;
    // Both stay empty when not given.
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
    // The expiry is looked at only for a release without problems; otherwise the failure status
    // takes precedence.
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
        // A release without an expiry succeeds at once, and `--warn-within` has no effect on it.
        if (!report.expires) {
            fmt::print("expires: never\n");
            return kExitOk;
        }
        fmt::print("expires: {}\n", expiry_text(*report.expires));
        const std::int64_t left = static_cast<std::int64_t>(*report.expires) - utc::now();
        // Exactly 0 seconds left already counts as expired, which agrees with the wording of
        // expiry_text. This test must precede the next one, which a negative `left` would also
        // pass.
        if (left <= 0) {
            fmt::print("launchers no longer update from this release: sign it again with "
                       "resign, or publish a new one\n");
            return kExitExpired;
        }
        // The limit itself is included: with the default of 1d, 86400 seconds left gives the
        // warning status and 86401 gives success.
        if (left <= *warn_within) {
            fmt::print("expires within {}: sign it again with resign before then\n",
                       warn_text);
            return kExitExpiresSoon;
        }
        return kExitOk;
    }
    // Reached only with at least one problem, each already printed above.
    fmt::print("{} problem{} found\n", report.problems.size(),
               report.problems.size() == 1 ? "" : "s");
    return kExitFailure;
}

// Reads a single local manifest file, not a mirror, and prints its summary as JSON. Wrong words
// still go through usage to standard error; from the file onwards, errors are JSON on standard
// output with the failure status.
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
    // The size is checked before reading, so an oversized file is refused without being loaded. A
    // file of exactly kMaxEnvelopeSize passes.
    if (info->size > kMaxEnvelopeSize) {
        return report_error(UpdateError::manifest("too large"));
    }
    auto bytes = platform::read_file(file);
    if (!bytes) {
        return report_error(io_error(bytes.error()));
    }
    // `bytes` is handed over here and must not be used afterwards.
    auto manifest = decode_manifest(std::move(*bytes), given->key);
    if (!manifest) {
        return report_error(manifest.error());
    }
    fmt::print("{}\n", manifest_summary_json(*manifest));
    return kExitOk;
}

// Options that are not given keep the defaults of ServeOptions. Wrong option values are reported
// before the folder is looked at, and give the usage status where a bad folder gives the failure
// status.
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
        // parse_u64 already refuses signs and trailing text, so only the upper bound is left to
        // test: 65535 passes, 65536 does not. The bound also makes the cast to int lossless.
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
        // Stores the normalized form, not the text as typed.
        options.prefix = *normalized;
    }
    // Covers both a path that cannot be examined and one that is a plain file; `info` is tested
    // first because it may hold an error.
    if (auto info = platform::file_info(options.mirror); !info || !info->directory) {
        return failed(Failure{options.mirror.string() + " is not a folder"});
    }
    return serve(options);
}

} // namespace orvane::publish
