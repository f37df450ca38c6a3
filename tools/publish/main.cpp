// orvane-publish: the publisher's side of the launcher's update channel. Every rule it
// applies to a release is the launcher's own code, so what it publishes is exactly what
// the launcher accepts.
#include "commands.hpp"
#include "failure.hpp"
#include "help.hpp"
#include "platform/arguments.hpp"

#include <array>
#include <cstdio>
#include <exception>
#include <fmt/format.h>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::publish {
namespace {

/// Whether a command's words ask for its help (before any `--`).
bool wants_help(std::span<const std::string> words)
{
    for (const std::string& word : words) {
        if (word == "--") {
            return false;
        }
        if (word == "--help" || word == "-h") {
            return true;
        }
    }
    return false;
}

/// Every command, by the name it is called by.
using Command = int (*)(std::span<const std::string> words);

constexpr std::array<std::pair<std::string_view, Command>, 9> kCommands = {{
    {"keygen", cmd_keygen},
    {"pubkey", cmd_pubkey},
    {"release", cmd_release},
    {"resign", cmd_resign},
    {"check", cmd_check},
    {"decode", cmd_decode},
    {"serve", cmd_serve},
    {"push", cmd_push},
    {"prune", cmd_prune},
}};

} // namespace
} // namespace orvane::publish

int main(int argc, char** argv)
{
    using namespace orvane::publish;
    std::vector<std::string> words = orvane::platform::utf8_arguments(argc, argv);
    if (!words.empty()) {
        words.erase(words.begin());
    }
    if (words.empty()) {
        return usage("");
    }
    const std::string command = words.front();
    const std::span<const std::string> rest = std::span(words).subspan(1);
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(overview_help().data(), stdout);
        return kExitOk;
    }
    if (auto help = command_help(command); help && wants_help(rest)) {
        std::fputs(help->c_str(), stdout);
        return kExitOk;
    }
    try {
        for (const auto& [name, run] : kCommands) {
            if (command == name) {
                return run(rest);
            }
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "orvane-publish: internal error: {}\n", e.what());
        return kExitFailure;
    }
    return usage("unknown command " + command);
}
