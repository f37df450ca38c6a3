#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

struct Manifest;

/// Longest manifest path, in UTF-8 bytes.
inline constexpr std::size_t kMaxManifestPath = 240;
/// The most files a manifest may list.
inline constexpr std::size_t kMaxManifestFiles = 100000;
/// The latest expiry a manifest may name: 9999-12-31T23:59:59Z, the last second a
/// four-digit year can spell.
inline constexpr std::uint64_t kLatestExpiry = 253402300799;

/// Whether `path` is a manifest path the launcher will ever touch: 1 to 240 bytes of
/// `/`-separated segments, each non-empty, not starting with `.`, not ending in a space
/// or `.`, free of control characters and of `< > : " \ | ? *`, and whose stem is not
/// a reserved device name (con, prn, aux, nul, com1-9, lpt1-9, any ASCII case), and
/// that is not shaped like an 8.3 short name (`GAMEDA~1.PAK`: at most eight characters,
/// the last of them `~` and a number, and an extension of at most three).
///
/// The rules are Windows' file-name rules and hold on every platform, so a release
/// that works on one installs identically on the other.
[[nodiscard]] bool is_safe_manifest_path(std::string_view path) noexcept;

/// Whether one path segment has the shape of a generated 8.3 short name: a stem of at
/// most eight characters that ends in `~` and a number without leading zero
/// (`GAMEDA~1`, `AB12CD~13`), then at most one dot and an extension of at most three
/// characters. On a Windows disk that keeps short names such a name can be the second
/// name of another file (`GAMEDA~1.PAK` may open `GameData.pak`), so the path rule
/// above refuses it. Characters are counted as code points, so that a short name
/// holding letters beyond ASCII counts too.
[[nodiscard]] bool is_short_name(std::string_view segment) noexcept;

/// The only way a manifest path becomes a location on disk: `base` with each segment
/// of `path` appended as one component, or nothing when `path` breaks a rule above.
/// Touches no file.
[[nodiscard]] std::optional<std::filesystem::path> safe_join(const std::filesystem::path& base,
                                                             std::string_view path);

/// The same rule as `safe_join`, writing the joined location's text into `out` (whose
/// capacity is reused) instead of building a path object: for loops over many files.
/// False, with `out` unspecified, when `path` breaks a rule.
[[nodiscard]] bool safe_join_into(const std::filesystem::path::string_type& base, std::string_view path,
                                  std::filesystem::path::string_type& out);

/// ASCII-only lowercasing, the way manifest paths are compared with one another.
[[nodiscard]] std::string ascii_lower(std::string_view text);

/// Checks a decoded manifest; the message of the first rule broken, or nothing.
[[nodiscard]] std::optional<std::string> validate_manifest(const Manifest& manifest);

/// Whether `text` is 64 lowercase hexadecimal digits.
[[nodiscard]] bool is_sha256_hex(std::string_view text) noexcept;

} // namespace orvane
