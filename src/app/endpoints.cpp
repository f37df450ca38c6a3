#include "app/endpoints.hpp"

#include "orvane/build_config.hpp"

namespace orvane {

Endpoints Endpoints::from_build()
{
    Endpoints endpoints;
    for (std::string_view mirror : build::kMirrors) {
        endpoints.mirrors.emplace_back(mirror);
    }
    endpoints.site_bases.emplace_back(build::kSiteBase);
    endpoints.game_server = std::string(build::kGameServer);
    endpoints.manifest_key = parse_public_key(build::kManifestKeyHex);
    return endpoints;
}

std::optional<PublicKey> parse_public_key(std::string_view hex)
{
    if (hex.size() != 64) {
        return std::nullopt;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int high = nibble(hex[2 * i]);
        const int low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return key;
}

} // namespace orvane
