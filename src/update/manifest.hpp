#pragma once

#include "app/endpoints.hpp"
#include "app/update_error.hpp"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

struct ClientInfo {
    std::string version;
    std::uint64_t build = 0;
};

struct FileEntry {
    /// Manifest path: relative, `/`-separated (see manifest_rules.hpp).
    std::string path;
    /// SHA-256 of the installed content, 64 lowercase hex digits.
    std::string sha256;
    /// Installed size in bytes.
    std::uint64_t size = 0;
    /// Size of the gzip-compressed object when the mirrors store it compressed.
    std::optional<std::uint64_t> gz;
};

struct LauncherInfo {
    std::string version;
    std::string sha256;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> gz;
};

/// One complete, signed game release.
struct Manifest {
    std::uint32_t schema = 0;
    std::uint64_t serial = 0;
    ClientInfo client;
    std::string game_exe;
    std::optional<LauncherInfo> launcher;
    /// Every file of the installation, in document order; the scan refers back to
    /// entries by their position here.
    std::vector<FileEntry> files;
    /// The end of the release's validity, in whole seconds since 1970-01-01T00:00:00Z:
    /// from then on the launcher updates from it no more (it still plays the game it
    /// installed). Nothing means it stays valid until a newer release replaces it.
    std::optional<std::uint64_t> expires;
    /// For a next release (`manifest.next.json`): when the publisher means to make it
    /// current, in the same form as `expires`. Only shown to the player.
    std::optional<std::uint64_t> available_at;
};

/// Whether the release no longer counts as current at `now` (seconds since 1970): it
/// is valid until the second its `expires` names, not in it.
[[nodiscard]] inline bool has_expired(const Manifest& manifest, std::int64_t now) noexcept
{
    return manifest.expires && now >= 0 && static_cast<std::uint64_t>(now) >= *manifest.expires;
}

/// A launcher version as the release names it.
struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    auto operator<=>(const Version&) const = default;
};

/// Reads a version leniently: whitespace trimmed, split at `.`, the first three parts
/// as unsigned 32-bit numbers (one leading `+` allowed); a part that is missing, empty,
/// not all digits or too large counts as 0. So "1.2" is 1.2.0, "2.x.1" is 2.0.1,
/// "2.0.0-beta" is 2.0.0 and "beta" is 0.0.0.
[[nodiscard]] Version parse_version(std::string_view text) noexcept;

/// Turns the bytes of a downloaded envelope into a verified, validated manifest.
///
/// Everything wrong with the envelope or its signature is the one signature error
/// (a malformed envelope and a forged one look the same); everything wrong inside the
/// signed payload is the manifest error, with the reader's description and position.
/// Without a key (a build configured without one) every envelope is refused. Reads no
/// files, keeps no state, safe on any thread.
[[nodiscard]] Result<Manifest> decode_manifest(std::string_view envelope,
                                               const std::optional<PublicKey>& key);

/// The same, reading the envelope in its own memory rather than in a copy of it: for a
/// caller that has no further use for it (`envelope` is left empty). Best with
/// `json::kInPlaceRoom` bytes of capacity to spare.
[[nodiscard]] Result<Manifest> decode_manifest(std::string&& envelope,
                                               const std::optional<PublicKey>& key);

} // namespace orvane
