#include "base/crypto.hpp"

#include "base/crypto_backend.hpp"

#include <cstring>
#include <initializer_list>
#include <new>
#include <sodium.h>
#include <stdexcept>

namespace orvane::crypto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/// One table per place in a quad of symbols: each symbol's six bits already shifted to
/// where they go in the quad's 24, or `kBad` for a byte outside the alphabet. A quad is
/// then four loads and three ORs, and one test of the high bit.
constexpr std::uint32_t kBad = 0x80000000U;
struct DecodeTables {
    std::array<std::array<std::uint32_t, 256>, 4> place{};
    constexpr DecodeTables()
    {
        for (auto& table : place) {
            for (auto& v : table) {
                v = kBad;
            }
        }
        for (std::uint32_t i = 0; i < 64; ++i) {
            const auto symbol = static_cast<unsigned char>(kAlphabet[i]);
            for (std::uint32_t p = 0; p < 4; ++p) {
                place[p][symbol] = i << (18 - 6 * p);
            }
        }
    }
};
constexpr DecodeTables kDecode;

void ensure_sodium()
{
    // sodium_init is thread-safe and idempotent; it fails only without a usable
    // random source, which verification does not need, but then the library refuses.
    static const int status = sodium_init();
    if (status < 0) {
        throw std::runtime_error("libsodium could not be initialised");
    }
}

/// Whether the 32-byte little-endian scalar is below the group order L.
bool is_canonical_scalar(const unsigned char* s)
{
    static constexpr unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                             0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                             0,    0,    0,    0,    0,    0,    0,    0,
                                             0,    0,    0,    0,    0,    0,    0,    0x10};
    for (int i = 31; i >= 0; --i) {
        if (s[i] != kL[i]) {
            return s[i] < kL[i];
        }
    }
    return false; // equal to L
}

} // namespace

std::optional<std::size_t> base64_decode_into(std::string_view text, char* out) noexcept
{
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    const auto& t = kDecode.place;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t full = text.size() / 4 - (padding ? 1 : 0);
    // Each quad is read whole before its three bytes are written, and they land at or
    // behind it, so decoding over the text itself is safe. A bad symbol is only
    // noticed at the end: what was written by then does not matter.
    std::uint32_t bad = 0;
    std::size_t o = 0;
    for (std::size_t q = 0; q < full; ++q, in += 4, o += 3) {
        const std::uint32_t v = t[0][in[0]] | t[1][in[1]] | t[2][in[2]] | t[3][in[3]];
        bad |= v;
        out[o] = static_cast<char>(v >> 16);
        out[o + 1] = static_cast<char>(v >> 8);
        out[o + 2] = static_cast<char>(v);
    }
    if (padding == 2) {
        const std::uint32_t v = t[0][in[0]] | t[1][in[1]];
        // The low four bits of the second symbol carry no data and must be zero.
        bad |= v | ((v >> 12) & 0x0F ? kBad : 0);
        out[o++] = static_cast<char>(v >> 16);
    } else if (padding == 1) {
        const std::uint32_t v = t[0][in[0]] | t[1][in[1]] | t[2][in[2]];
        // Likewise the low two bits of the third.
        bad |= v | ((v >> 6) & 0x03 ? kBad : 0);
        out[o++] = static_cast<char>(v >> 16);
        out[o++] = static_cast<char>(v >> 8);
    }
    if ((bad & kBad) != 0) {
        return std::nullopt;
    }
    return o;
}

std::optional<std::string> base64_decode(std::string_view text)
{
    std::string out(text.size() / 4 * 3, '\0');
    auto length = base64_decode_into(text, out.data());
    if (!length) {
        return std::nullopt;
    }
    out.resize(*length);
    return out;
}

std::string base64_encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        const std::uint32_t v = in[i] << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        const std::uint32_t v = in[i] << 16 | in[i + 1] << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

bool ed25519_verify(std::string_view message, std::string_view signature,
                    const std::array<std::uint8_t, 32>& public_key)
{
    if (signature.size() != kSignatureSize) {
        return false;
    }
    ensure_sodium();
    // The equation of libsodium's own verifier, put together from its group operations
    // so that the hash over the message (all but a fraction of a millisecond of the
    // work for a manifest of megabytes) runs on the system's SHA-512 (OpenSSL on Linux,
    // about one and a half times the speed of libsodium's portable one on our machines;
    // CNG on Windows).
    const auto* r = reinterpret_cast<const unsigned char*>(signature.data());
    const auto* s = r + 32;
    const unsigned char* a = public_key.data();
    // S below the group order; the key and R canonical encodings of points of the
    // prime-order subgroup, which rules out every point of small order. (libsodium
    // refuses a small-order R and key; a key with a small-order component, which no key
    // generator makes, is refused here too. An R outside the subgroup could never
    // equal the recomputed point anyway.)
    if (!is_canonical_scalar(s) || crypto_core_ed25519_is_valid_point(a) != 1 ||
        crypto_core_ed25519_is_valid_point(r) != 1) {
        return false;
    }
    unsigned char digest[64];
    if (!detail::sha512_of({std::string_view(signature.data(), 32),
                            std::string_view(reinterpret_cast<const char*>(a), 32), message},
                           digest)) {
        throw std::bad_alloc();
    }
    unsigned char k[32];
    crypto_core_ed25519_scalar_reduce(k, digest);

    // R must be [S]B - [k]A, compared as encodings. The multiplications refuse a zero
    // scalar (their result would be the identity), so that case is the identity here.
    unsigned char sb[32] = {1};
    unsigned char ka[32] = {1};
    unsigned char check[32];
    if ((sodium_is_zero(s, 32) == 0 && crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0) ||
        (sodium_is_zero(k, 32) == 0 && crypto_scalarmult_ed25519_noclamp(ka, k, a) != 0) ||
        crypto_core_ed25519_sub(check, sb, ka) != 0) {
        return false;
    }
    return std::memcmp(check, r, 32) == 0;
}

std::string to_hex(const std::uint8_t* bytes, std::size_t size)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 0x0F];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes)
{
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.finish_hex();
}

} // namespace orvane::crypto
