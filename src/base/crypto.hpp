#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// Thin wrappers over the cryptographic libraries, with the strictness the launcher
/// needs at its trust boundary.
namespace orvane::crypto {

inline constexpr std::size_t kSignatureSize = 64;

/// Decodes standard base64 (RFC 4648 section 4) strictly: nothing but the alphabet,
/// `=` padding present and canonical, unused low bits zero, no whitespace anywhere.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

/// `base64_decode` into `out`, which has room for `text.size() / 4 * 3` bytes. `out`
/// may also be `text.data()` itself, or any place before it in the same buffer: the
/// bytes land behind the symbols still to be read. Answers the length written, or
/// nothing when the text is not strict base64 (`out` then holds unspecified bytes).
[[nodiscard]] std::optional<std::size_t> base64_decode_into(std::string_view text,
                                                            char* out) noexcept;

/// Standard base64 with padding.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

/// Strict Ed25519 verification (RFC 8032 5.1.7 without the cofactor): S must be
/// canonical, R and the key canonical points of the prime-order subgroup (so neither
/// is of small order), and [S]B - [k]A must encode to exactly the R received.
[[nodiscard]] bool ed25519_verify(std::string_view message, std::string_view signature,
                                  const std::array<std::uint8_t, 32>& public_key);

/// SHA-256 in 64 lowercase hex digits, for data already in memory.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

/// Lowercase hex of raw bytes.
[[nodiscard]] std::string to_hex(const std::uint8_t* bytes, std::size_t size);

/// An incremental SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    /// The digest as 64 lowercase hex digits; the object cannot be used afterwards.
    [[nodiscard]] std::string finish_hex();

private:
    void* m_ctx; // the library's hash state, kept opaque so callers need none of its headers
};

} // namespace orvane::crypto
