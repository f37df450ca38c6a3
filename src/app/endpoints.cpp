/*
 * Turns the addresses and key compiled into the build into Endpoints. Only the key is parsed, and
 * a malformed one becomes nullopt instead of stopping the set-up.
 */
#include "app/endpoints.hpp"

#include "base/text.hpp"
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
    // Two digits make a byte, so 64 digits stand for 32 bytes; checking first keeps the indexing
    // below in range.
    if (hex.size() != 64) {
        return std::nullopt;
    }
    PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int high = text::hex_digit_value(hex[2 * i]);
        const int low = text::hex_digit_value(hex[2 * i + 1]);
        // A negative value marks a character that is not a hex digit, and one such character
        // rejects the whole key.
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // The first digit is the high half: "a3" gives 10 << 4 | 3, which is 163.
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return key;
}

} // namespace orvane
