// The launcher with a test page and a few test-only commands, so that the window tests
// can drive the shell from inside the page and read what happened on standard output.
#include "shell/commands.hpp"
#include "app/fault.hpp"
#include "shell/launcher.hpp"
#include "base/json_write.hpp"

#include <cstdio>
#include <cstdlib>

namespace {

using namespace orvane;

Reply print(CommandContext&, const Args& args)
{
    auto text = args.get<std::string>("text");
    if (!text) {
        return tl::unexpected(text.error());
    }
    std::printf("PAGE %s\n", text->c_str());
    std::fflush(stdout);
    return null_reply();
}

Reply scenario(CommandContext&, const Args&)
{
    const char* value = std::getenv("ORVANE_E2E_SCENARIO");
    std::string out;
    json::append_string(out, value != nullptr ? value : "stay");
    return out;
}

Reply emit(CommandContext& context, const Args&)
{
    // Member order must survive the trip to the page.
    context.events.emit("sync", R"({"phase":"checking","done_bytes":1,"total_bytes":2,"error":null})");
    return null_reply();
}

Reply fault_here(CommandContext&, const Args& args) { fault(args.command()); }

} // namespace

int main(int argc, char** argv)
{
    std::vector<Command> commands(launcher_commands().begin(), launcher_commands().end());
    commands.push_back({"e2e_print", Runs::immediate, &print});
    commands.push_back({"e2e_scenario", Runs::immediate, &scenario});
    commands.push_back({"e2e_emit", Runs::async, &emit});
    commands.push_back({"e2e_fault", Runs::immediate, &fault_here});
    commands.push_back({"e2e_fault_async", Runs::async, &fault_here});
    return run_launcher({commands, page_assets()}, std::vector<std::string>(argv, argv + argc));
}
