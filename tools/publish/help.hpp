#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::publish {

/// The short usage of every command, shown after a usage mistake.
[[nodiscard]] std::string_view usage_text();

/// `orvane-publish --help`: every command in one line, the exit statuses.
[[nodiscard]] std::string_view overview_help();

/// `orvane-publish COMMAND --help`: its usage, every option in one line, the exit
/// statuses; nothing for an unknown command.
[[nodiscard]] std::optional<std::string> command_help(std::string_view command);

} // namespace orvane::publish
