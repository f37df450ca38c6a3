/*
 * Makes repeatable Ed25519 keys and signatures with libsodium and wraps a signed payload in its
 * JSON envelope; the signature covers the payload's raw bytes, not their base64 form.
 */
#include "support/signing.hpp"

#include "base/crypto.hpp"

#include <sodium.h>
#include <stdexcept>

namespace orvane::test {

SigningKey SigningKey::from_seed(std::uint8_t seed_byte)
{
    // A repeated call returns 1, which is no error, so just a negative result counts as failure.
    if (sodium_init() < 0) {
        throw std::runtime_error("sodium_init");
    }
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);
    SigningKey key;
    crypto_sign_seed_keypair(key.public_key.data(), key.secret.data(), seed.data());
    return key;
}

std::string SigningKey::sign(std::string_view message) const
{
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret.data());
    return signature;
}

std::string make_envelope(std::string_view payload, const SigningKey& key)
{
    return R"({"payload":")" + crypto::base64_encode(payload) + R"(","signature":")" +
           crypto::base64_encode(key.sign(payload)) + R"("})";
}

// Takes two digits at a time: "0aff" gives the bytes 0x0a and 0xff, and an empty string gives an
// empty result.
std::string unhex(std::string_view hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

} // namespace orvane::test
