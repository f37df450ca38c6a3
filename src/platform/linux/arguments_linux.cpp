#include "platform/arguments.hpp"

namespace orvane::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv)
{
    // The words are bytes as the shell passed them; names on Linux are bytes too.
    return std::vector<std::string>(argv, argv + argc);
}

} // namespace orvane::platform
