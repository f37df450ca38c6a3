/*
 * Joins a folder name to the roaming data folder, or gives nullopt when there is none.
 */
#include "app/app.hpp"

#include "platform/dirs.hpp"

namespace orvane {

std::optional<std::filesystem::path> resolve_data_dir(std::string_view name)
{
    auto roaming = platform::roaming_data_dir();
    if (!roaming) {
        return std::nullopt;
    }
    return *roaming / name;
}

} // namespace orvane
