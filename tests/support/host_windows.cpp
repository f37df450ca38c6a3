#include "support/host.hpp"

namespace orvane::test {

// The tests' reference tools are Linux programs; under Wine they are not on the path.
bool host_tool_available(std::string_view)
{
    return false;
}

std::optional<std::pair<std::string, std::string>>
config_home_variable(const std::filesystem::path&)
{
    return std::nullopt;
}

} // namespace orvane::test
