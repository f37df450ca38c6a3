// Runs the launcher's start-up steps that need no window and prints the state they
// produce. Used by scripts/demo until the window exists.
#include "app/app.hpp"
#include "update/previous_build.hpp"

#include <cstdio>
#include <cstring>
#include <fmt/format.h>

// Exits with 1 when the data folder cannot be found or the language cannot be stored; in both
// cases nothing is printed to standard output.
int main(int argc, char** argv)
{
    using namespace orvane;
    // Comes before the data folder is looked up, so it runs even when that lookup fails.
    remove_previous_build();
    auto data_dir = resolve_data_dir();
    if (!data_dir) {
        std::fputs("cannot find the per-user data folder\n", stderr);
        return 1;
    }
    App app(*data_dir, Endpoints::from_build(), load_settings(*data_dir));

    // Taken only with exactly one value after the option; other argument lists go straight to
    // printing.
    if (argc == 3 && std::strcmp(argv[1], "--set-lang") == 0) {
        // The change and its storing happen in one callback, whose error comes back through
        // with_settings.
        auto stored = app.with_settings([&](Settings& s) {
            s.lang = argv[2];
            return store_settings(s, app.data_dir());
        });
        if (!stored) {
            fmt::print(stderr, "{}\n", stored.error().to_json());
            return 1;
        }
    }

    // Read after the language change, so that `--set-lang de` already prints de.
    const Settings settings = app.settings();
    const Endpoints& endpoints = app.endpoints();
    fmt::print("data folder      {}\n", app.data_dir().native());
    fmt::print("game folder      {}{}\n", effective_game_dir(settings).native(),
               settings.game_dir ? "" : " (default: beside the launcher)");
    fmt::print("language         {}\n", settings.lang);
    fmt::print("rollback mark    {}\n", settings.max_serial);
    for (const auto& mirror : endpoints.mirrors) {
        fmt::print("mirror           {}\n", mirror);
    }
    fmt::print("web site         {}\n", endpoints.site_bases.front());
    fmt::print("game server      {}:{}\n", endpoints.game_server, endpoints.game_port);
    fmt::print("manifest key     {}\n", endpoints.manifest_key ? "configured" : "none (every manifest refused)");
    return 0;
}
