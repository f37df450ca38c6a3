#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::publish {

struct ServeOptions {
    std::filesystem::path mirror;
    std::string bind = "127.0.0.1";
    /// 0 picks a free port.
    int port = 8080;
    /// "" or "/a/b": the path under which the mirror's base URL lives.
    std::string prefix;
};

/// "/a/b" from "a/b", "/a/b/" and the like; nothing for a prefix with empty, "." or ".."
/// segments or characters other than letters, digits and "-._~".
[[nodiscard]] std::optional<std::string> normalize_prefix(std::string_view prefix);

/// Serves a mirror folder over HTTP until SIGINT or SIGTERM: `manifest.json` and the
/// objects, with Range support, and nothing else. Prints the base URL on standard output
/// once it listens. Answers the process's exit status.
[[nodiscard]] int serve(const ServeOptions& options);

} // namespace orvane::publish
