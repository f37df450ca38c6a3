#pragma once

#include "app/endpoints.hpp"
#include "failure.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::publish {

/// The publisher's Ed25519 signing key. The secret half is wiped when the value dies
/// and is never written anywhere but the key file.
class SigningKey {
public:
    /// Makes a new key and stores its seed in `key_file`, created 0600; an existing file
    /// is never replaced.
    [[nodiscard]] static Outcome<SigningKey> generate(const std::filesystem::path& key_file);
    /// Reads a key file: 64 hexadecimal digits of the seed and an optional line end.
    [[nodiscard]] static Outcome<SigningKey> load(const std::filesystem::path& key_file);

    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    SigningKey(SigningKey&& other) noexcept;
    SigningKey& operator=(SigningKey&&) = delete;
    ~SigningKey();

    [[nodiscard]] const PublicKey& public_key() const noexcept { return m_public; }
    /// The public key as 64 lowercase hex digits, as the launcher's build takes it.
    [[nodiscard]] std::string public_hex() const;
    /// The 64-byte detached signature of `message`.
    [[nodiscard]] std::string sign(std::string_view message) const;

private:
    SigningKey() = default;
    void derive_from_seed(const std::array<std::uint8_t, 32>& seed);

    std::array<std::uint8_t, 64> m_secret{};
    PublicKey m_public{};
};

} // namespace orvane::publish
