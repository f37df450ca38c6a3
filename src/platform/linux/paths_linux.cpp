// How two names of files compare: byte for byte, as Linux file systems compare them.
#include "platform/fs.hpp"

namespace orvane::platform {

bool same_file_name(std::string_view a, std::string_view b)
{
    return a == b;
}

std::string file_name_key(std::string_view name)
{
    return std::string(name);
}

} // namespace orvane::platform
