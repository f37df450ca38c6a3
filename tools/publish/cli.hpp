#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace orvane::publish {

/// A command's arguments after the command name: positional words and `--name value`
/// (or `--name=value`) options, each option at most once.
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string, std::less<>> options;
    /// Options without a value (`--name`) that were given.
    std::set<std::string, std::less<>> flags;

    [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
    [[nodiscard]] bool has(std::string_view flag) const { return flags.contains(flag); }
};

/// Parses `words` against the options the command knows (`known` take a value, `flags`
/// take none); the usage problem otherwise. A word after `--` is positional even when
/// it starts with `-`.
[[nodiscard]] tl::expected<Args, std::string>
parse_args(std::span<const std::string> words, std::span<const std::string_view> known,
           std::span<const std::string_view> flags = {});

/// A decimal number without sign or spaces that fits in 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view text);

} // namespace orvane::publish
