// The launcher's entry. Everything between process start and the window's event loop
// is run_launcher's; this file only says which page and which commands make it up.
#include "shell/commands.hpp"
#include "shell/launcher.hpp"

#include "platform/arguments.hpp"

int main(int argc, char** argv)
{
    return orvane::run_launcher({orvane::launcher_commands(), orvane::page_assets()},
                                orvane::platform::utf8_arguments(argc, argv));
}
