#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

/// The few words of the launcher's messages that differ between operating systems.
namespace orvane::platform {

/// How the crash message names the folder that holds crash.log. `folder` is that
/// folder when it could be determined.
[[nodiscard]] std::string crash_folder_for_user(const std::optional<std::filesystem::path>& folder);

/// The web view runtime the launcher needs, as the start-up failure message names it,
/// and the address where a player gets it.
struct WebViewRuntime {
    std::string_view name;
    std::string_view download;
};
[[nodiscard]] WebViewRuntime web_view_runtime() noexcept;

} // namespace orvane::platform
