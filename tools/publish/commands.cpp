// What the commands of orvane-publish share: usage and failure reports, the checks of
// common options, and expiry times in words.
#include "commands.hpp"

#include "base/utc_time.hpp"
#include "help.hpp"
#include "keys.hpp"

#include <cstdio>
#include <fmt/format.h>
#include <vector>

namespace orvane::publish {

// Returns the status so that callers can write `return usage(...)`. An empty `problem` prints the
// usage text alone.
int usage(std::string_view problem)
{
    if (!problem.empty()) {
        fmt::print(stderr, "orvane-publish: {}\n", problem);
    }
    // fputs reads up to a terminating zero, so the text from usage_text() must end with one.
    std::fputs(usage_text().data(), stderr);
    return kExitUsage;
}

int failed(const Failure& failure)
{
    fmt::print(stderr, "orvane-publish: {}\n", failure.message);
    return kExitFailure;
}

// The error is an exit status whose message has already been printed, so callers pass it on and
// print nothing more.
tl::expected<Args, int> command_args(std::span<const std::string> words,
                                     std::span<const std::string_view> known,
                                     std::size_t positional,
                                     std::span<const std::string_view> flags)
{
    auto args = parse_args(words, known, flags);
    if (!args) {
        return tl::unexpected(usage(args.error()));
    }
    if (args->positional.size() != positional) {
        // Names only the last surplus word: with one wanted and "a b c" given, the message is
        // about c.
        return tl::unexpected(usage(args->positional.size() < positional
                                        ? "missing argument"
                                        : "unexpected argument " + args->positional.back()));
    }
    return std::move(*args);
}

tl::expected<PublicKey, int> required_key(const Args& args)
{
    auto hex = args.get("pubkey");
    if (!hex) {
        return tl::unexpected(usage("--pubkey is required"));
    }
    // A missing key and a malformed one get different messages, though both end in the usage
    // status.
    auto key = parse_public_key(*hex);
    if (!key) {
        return tl::unexpected(usage("--pubkey must be 64 hexadecimal digits"));
    }
    return *key;
}

// Adds `pubkey` to the names in `more`, so callers list only their own options. It passes no flags
// on, so a switch among `words` is refused as unknown.
tl::expected<KeyedTarget, int> keyed_target(std::span<const std::string> words,
                                            std::span<const std::string_view> more, Args* all)
{
    std::vector<std::string_view> known{"pubkey"};
    known.insert(known.end(), more.begin(), more.end());
    auto args = command_args(words, known, 1);
    if (!args) {
        return tl::unexpected(args.error());
    }
    // Filled before the key is examined, so `all` may be set even when this call then fails.
    if (all != nullptr) {
        *all = *args;
    }
    auto key = required_key(*args);
    if (!key) {
        return tl::unexpected(key.error());
    }
    // Index 0 exists because command_args insisted on exactly one positional word.
    return KeyedTarget{args->positional[0], *key};
}

// `option` is printed as it comes, so callers include the dashes, as in "--warn-within".
std::string duration_problem(std::string_view option)
{
    return fmt::format("{} must be a whole number and a unit s, m, h, d or w (14d, 12h), "
                       "at most 100 years",
                       option);
}

std::string expiry_text(std::uint64_t expires)
{
    const std::int64_t at = static_cast<std::int64_t>(expires);
    const std::int64_t left = at - utc::now();
    // The sign is dropped here and returns as wording below: "in" for time left, "ago, expired"
    // otherwise, including exactly 0.
    const std::int64_t span = left < 0 ? -left : left;
    std::string amount;
    // Shows the two largest fitting units and cuts off the rest: 180000 seconds is 2 days 2 hours,
    // and 7500 is 2 hours 5 minutes.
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

} // namespace orvane::publish
