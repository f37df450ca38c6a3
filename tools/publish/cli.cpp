/*
 * Splits a command's words into positional arguments, options with values and flags, and reads
 * plain decimal numbers. parse_args goes through the words once and stops at the first mistake,
 * returning the message without printing it. The caller supplies the accepted names and then
 * queries the resulting Args by name.
 */
#include "cli.hpp"

#include <algorithm>
#include <charconv>

namespace orvane::publish {

// Nothing means the option was not given; `--name=` was given and yields an empty string.
std::optional<std::string> Args::get(std::string_view name) const
{
    if (auto it = options.find(name); it != options.end()) {
        return it->second;
    }
    return std::nullopt;
}

tl::expected<Args, std::string> parse_args(std::span<const std::string> words,
                                           std::span<const std::string_view> known,
                                           std::span<const std::string_view> flags)
{
    Args args;
    bool options_ended = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A lone "-" and an empty word are positional, while "-x" is refused as an unknown option
        // until "--" has been seen.
        if (options_ended || word.size() < 2 || word.rfind("--", 0) != 0) {
            if (!options_ended && word.size() > 1 && word.front() == '-') {
                return tl::unexpected("unknown option " + word);
            }
            args.positional.push_back(word);
            continue;
        }
        if (word == "--") {
            options_ended = true;
            continue;
        }
        std::string name = word.substr(2);
        std::optional<std::string> value;
        // Splits at the first '=' only, so `--name=a=b` has the value "a=b".
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
            if (value) {
                return tl::unexpected("--" + name + " takes no value");
            }
            if (!args.flags.insert(name).second) {
                return tl::unexpected("--" + name + " given twice");
            }
            continue;
        }
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            return tl::unexpected("unknown option --" + name);
        }
        if (!value) {
            if (i + 1 >= words.size()) {
                return tl::unexpected("--" + name + " needs a value");
            }
            // Takes the next word whatever it looks like, even one starting with "--", and moves
            // `i` past it so that it is not parsed again.
            value = words[++i];
        }
        if (!args.options.emplace(name, std::move(*value)).second) {
            return tl::unexpected("--" + name + " given twice");
        }
    }
    return args;
}

std::optional<std::uint64_t> parse_u64(std::string_view text)
{
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The empty test comes first because front() needs a character. Comparing `ptr` with `end`
    // refuses trailing text: "80a" stops after 80. A number over 64 bits sets `ec`.
    if (text.empty() || ec != std::errc() || ptr != end || text.front() == '+') {
        return std::nullopt;
    }
    return value;
}

} // namespace orvane::publish
