// What the commands of orvane-publish share, and the commands themselves, each
// parsing its words and reporting its outcome.
#pragma once

#include "cli.hpp"
#include "failure.hpp"
#include "update/manifest.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace orvane::publish {

/// Prints `problem` (when there is one) and the usage; the usage exit status.
int usage(std::string_view problem);

/// Prints the failure; the failure exit status.
int failed(const Failure& failure);

/// Parses the words after the command, insisting on exactly `positional` positional words.
[[nodiscard]] tl::expected<Args, int> command_args(std::span<const std::string> words,
                                                   std::span<const std::string_view> known,
                                                   std::size_t positional,
                                                   std::span<const std::string_view> flags = {});

/// What check and decode are given: `--pubkey HEX` and one mirror or file.
struct KeyedTarget {
    std::string target;
    PublicKey key;
};

/// The public key of `--pubkey`, which the command requires; the usage status otherwise.
[[nodiscard]] tl::expected<PublicKey, int> required_key(const Args& args);

/// `--pubkey HEX`, the options in `more` and one target; all the options in `all` when
/// it is given.
[[nodiscard]] tl::expected<KeyedTarget, int>
keyed_target(std::span<const std::string> words, std::span<const std::string_view> more = {},
             Args* all = nullptr);

/// A command that reads its options from its words, does its work and reports what it
/// did: the exit status of wrong words or of failed work, or success.
template <class ReadOptions, class Work, class Report>
int run_command(std::span<const std::string> words, ReadOptions read_options, Work work,
                Report report)
{
    auto options = read_options(words);
    if (!options) {
        return options.error();
    }
    auto summary = work(*options);
    if (!summary) {
        return failed(summary.error());
    }
    report(*summary, *options);
    return kExitOk;
}

/// What a wrong duration is told.
[[nodiscard]] std::string duration_problem(std::string_view option);

/// "2026-12-31T10:00:00Z (in 13 days 22 hours)" or "… (2 hours ago)".
[[nodiscard]] std::string expiry_text(std::uint64_t expires);

// The commands: each takes the words after its name and answers the exit status.
int cmd_keygen(std::span<const std::string> words);
int cmd_pubkey(std::span<const std::string> words);
int cmd_release(std::span<const std::string> words);
int cmd_resign(std::span<const std::string> words);
int cmd_check(std::span<const std::string> words);
int cmd_decode(std::span<const std::string> words);
int cmd_serve(std::span<const std::string> words);
int cmd_prune(std::span<const std::string> words);
int cmd_push(std::span<const std::string> words);

} // namespace orvane::publish
