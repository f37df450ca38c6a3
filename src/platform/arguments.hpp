#pragma once

#include <string>
#include <vector>

namespace orvane::platform {

/// The program's command-line words as UTF-8, the program's own name first. On Windows
/// `argv` is in the ANSI code page, which cannot hold every name a player's folder may
/// have, so the words are taken from the wide command line instead.
[[nodiscard]] std::vector<std::string> utf8_arguments(int argc, char** argv);

} // namespace orvane::platform
