/*
 * Holds the table that ties command names to their handlers. A handler first takes its argument
 * out of Args and returns the argument error if that fails; otherwise it calls the site or
 * language function and converts the outcome with to_reply. Names without an implementation share
 * one handler that answers with an error.
 */
#include "app/commands.hpp"

#include "app/site.hpp"

#include <fmt/format.h>

namespace orvane {
namespace {

Reply set_lang_command(CommandContext& context, const Args& args)
{
    auto lang = args.get<std::string>("lang");
    if (!lang) {
        return tl::unexpected(std::move(lang).error());
    }
    return to_reply(set_lang(context.app, *lang));
}

Reply open_site_command(CommandContext& context, const Args& args)
{
    // Two layers: the outer result fails on a bad argument, while the inner optional goes to
    // open_site as it is, empty or not.
    auto url = args.get<std::optional<std::string>>("url");
    if (!url) {
        return tl::unexpected(std::move(url).error());
    }
    return to_reply(open_site(context.app, *url, context.open_url));
}

// The page knows these commands already; their implementations arrive with the
// settings, game-launch, extras and update-run work and replace this entry.
Reply not_in_this_build(CommandContext&, const Args& args)
{
    // The name comes from the call, so one function can serve six table entries.
    return tl::unexpected(
        CommandFailure(BridgeError{fmt::format("command `{}` is not available in this build", args.command())}));
}

constexpr Command kCommands[] = {
    {"set_lang", Runs::immediate, &set_lang_command},
    {"open_site", Runs::immediate, &open_site_command},
    {"get_settings", Runs::immediate, &not_in_this_build},
    {"save_settings", Runs::immediate, &not_in_this_build},
    {"play", Runs::immediate, &not_in_this_build},
    {"start_sync", Runs::immediate, &not_in_this_build},
    {"server_status", Runs::async, &not_in_this_build},
    {"news", Runs::async, &not_in_this_build},
};

} // namespace

std::span<const Command> launcher_commands() { return kCommands; }

} // namespace orvane
