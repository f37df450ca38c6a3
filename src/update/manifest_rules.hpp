#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace orvane {

/// The only way a manifest path becomes a place on disk: `base` with each
/// `/`-separated segment of `path` appended, or nothing when `path` could leave
/// `base` or is no legal Windows file name (1–240 bytes; no empty segment, no segment
/// starting with "." or ending in "." or " ", no control character or any of
/// `<>:"\|?*`, no reserved device name such as CON or com1.txt). Touches no file.
[[nodiscard]] std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base,
                                                             std::string_view path);

} // namespace orvane
