#pragma once

#include <filesystem>
#include <string_view>

/// How this system spells and compares folder paths typed by the player.
namespace orvane::platform {

/// Whether `text` is an absolute path (on Linux: it begins with "/").
[[nodiscard]] bool is_absolute_path(std::string_view text) noexcept;

/// Whether two paths name the same folder: their components equal one by one,
/// exactly, with repeated and trailing separators ignored. Nothing is resolved on disk.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace orvane::platform
