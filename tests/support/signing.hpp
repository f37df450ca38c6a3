#pragma once

#include "app/endpoints.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::test {

/// An Ed25519 key pair for signing test manifests.
struct SigningKey {
    PublicKey public_key{};
    std::array<std::uint8_t, 64> secret{};

    /// The same seed always gives the same key.
    static SigningKey from_seed(std::uint8_t seed_byte);

    [[nodiscard]] std::string sign(std::string_view message) const;
};

/// An envelope as the mirrors serve it: `{"payload":…,"signature":…}`.
[[nodiscard]] std::string make_envelope(std::string_view payload, const SigningKey& key);

/// Hex digits of raw bytes and back, for test vectors.
[[nodiscard]] std::string unhex(std::string_view hex);

} // namespace orvane::test
