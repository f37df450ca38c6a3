/*
 * Asks the shell whether a tool exists and points a child's config folder elsewhere through
 * XDG_CONFIG_HOME.
 */
#include "support/host.hpp"

#include <cstdlib>

namespace orvane::test {

bool host_tool_available(std::string_view name)
{
    // `command -v` exits with 0 only when the shell finds the name.
    const std::string command = "command -v '" + std::string(name) + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::optional<std::pair<std::string, std::string>>
config_home_variable(const std::filesystem::path& folder)
{
    return std::pair{std::string("XDG_CONFIG_HOME"), folder.string()};
}

} // namespace orvane::test
