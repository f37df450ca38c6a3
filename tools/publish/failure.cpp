/*
 * Turns a failed system operation into operator wording, where a non-zero error number takes
 * precedence over the stored message.
 */
#include "failure.hpp"

#include <fmt/format.h>

namespace orvane::publish {

std::string describe(std::string_view what, const std::filesystem::path& path,
                     const SysError& error)
{
    const std::string text = error.number != 0 ? platform::error_text(error.number) : error.message;
    return fmt::format("cannot {} {}: {}", what, path.string(), text);
}

} // namespace orvane::publish
