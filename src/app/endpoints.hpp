#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

/// A publisher's Ed25519 public key in its 32-byte encoding.
using PublicKey = std::array<std::uint8_t, 32>;

/// Everything the launcher talks to. The launcher takes these from its build settings,
/// `orvane-sync` from its arguments and tests from loopback servers of their own.
struct Endpoints {
    /// Update mirror base URLs in order of preference, without a trailing "/".
    std::vector<std::string> mirrors;
    /// The web site's base URL (scheme and host, no trailing "/"); news and links use it.
    std::vector<std::string> site_bases;
    /// Host name or address of the game server.
    std::string game_server;
    std::uint16_t game_port = 2600;
    /// The only key a manifest may be signed with; absent in a build configured
    /// without one, which then refuses every manifest.
    std::optional<PublicKey> manifest_key;

    /// The values this build was configured with.
    [[nodiscard]] static Endpoints from_build();
};

/// Reads 64 hexadecimal digits (either case) as a key; nothing for anything else.
[[nodiscard]] std::optional<PublicKey> parse_public_key(std::string_view hex);

} // namespace orvane
