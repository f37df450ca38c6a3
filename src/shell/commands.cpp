/*
 * Turns calls from the page into calls on the launcher's own functions, and their results into
 * replies. A handler that takes arguments reads them first and answers a bad one before it does
 * any work. The rest goes to a plain function working on context.app or context.updates, whose
 * result becomes the reply. Handlers are reached through the table at the end, which ties a
 * command name to its function and to how it runs.
 */
#include "shell/commands.hpp"

#include "shell/site.hpp"
#include "extras/news.hpp"
#include "extras/server_status.hpp"
#include "settings/display.hpp"
#include "settings/game_launch.hpp"
#include "update/run.hpp"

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
    // Two layers: the outer result fails when the argument cannot be read, while the inner
    // optional may be empty. An absent address is thus valid here and makes open_site choose the
    // default page.
    auto url = args.get<std::optional<std::string>>("url");
    if (!url) {
        return tl::unexpected(std::move(url).error());
    }
    return to_reply(open_site(context.app, *url, context.open_url));
}

Reply get_settings_command(CommandContext& context, const Args&)
{
    return to_json(get_settings(context.app));
}

Reply save_settings_command(CommandContext& context, const Args& args)
{
    // Takes the whole argument JSON instead of one named value, so the reader's error is labelled
    // "input" here by hand.
    auto input = read_save_settings_args(args.json());
    if (!input) {
        return tl::unexpected(CommandFailure(args.argument_error("input", input.error())));
    }
    return to_reply(save_settings(context.app, *input),
                    [](const SettingsView& view) { return to_json(view); });
}

Reply play_command(CommandContext& context, const Args&)
{
    auto started = play(context.app);
    // A failed start leaves the launcher open, so the page can show the error. The quit that
    // run_launcher supplies only posts the end of the process, so this function still returns its
    // reply.
    if (started && context.quit) {
        // The game runs on its own; the launcher's work is done.
        context.quit();
    }
    return to_reply(started);
}

Reply start_sync_command(CommandContext& context, const Args& args)
{
    auto verify = args.get<bool>("verify");
    if (!verify) {
        return tl::unexpected(std::move(verify).error());
    }
    // Checked after the argument, so an unreadable "verify" is answered first even when there is
    // no update runner.
    if (context.updates == nullptr) {
        return tl::unexpected(CommandFailure(BridgeError{"updates are not available in this build"}));
    }
    return to_reply(context.updates->start_sync(*verify));
}

Reply pause_sync_command(CommandContext& context, const Args&)
{
    if (context.updates == nullptr) {
        return tl::unexpected(CommandFailure(BridgeError{"updates are not available in this build"}));
    }
    return to_reply(context.updates->pause_sync());
}

Reply resume_sync_command(CommandContext& context, const Args&)
{
    if (context.updates == nullptr) {
        return tl::unexpected(CommandFailure(BridgeError{"updates are not available in this build"}));
    }
    return to_reply(context.updates->resume_sync());
}

Reply server_status_command(CommandContext& context, const Args&)
{
    return to_json(server_status(context.app));
}

Reply news_command(CommandContext& context, const Args& args)
{
    auto lang = args.get<std::string>("lang");
    if (!lang) {
        return tl::unexpected(std::move(lang).error());
    }
    return to_json(news(context.app, NewsArgs{std::move(*lang)}));
}

constexpr Command kCommands[] = {
    {"get_settings", Runs::immediate, &get_settings_command},
    {"save_settings", Runs::immediate, &save_settings_command},
    {"set_lang", Runs::immediate, &set_lang_command},
    {"open_site", Runs::immediate, &open_site_command},
    {"start_sync", Runs::immediate, &start_sync_command},
    {"pause_sync", Runs::immediate, &pause_sync_command},
    {"resume_sync", Runs::immediate, &resume_sync_command},
    {"play", Runs::immediate, &play_command},
    {"server_status", Runs::async, &server_status_command},
    {"news", Runs::async, &news_command},
};

} // namespace

// The span views an array with static storage, so it stays valid for the life of the process.
std::span<const Command> launcher_commands() { return kCommands; }

} // namespace orvane
