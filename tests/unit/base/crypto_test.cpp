/*
 * Holds the crypto wrappers to strict behaviour: Base64 that accepts one spelling of given bytes,
 * Ed25519 verification that refuses malleable and small-order input, and SHA-256 whether fed whole
 * or in pieces. The Ed25519 tests go from published vectors to hand-made forgeries and then to a
 * comparison with libsodium on random messages. The raw curve calls come after sodium_init, and
 * the identity-R forgery and the order-8 point are checked before use, so that a refusal means
 * what the test says.
 */
#include "base/crypto.hpp"

#include "support/signing.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <sodium.h>

namespace orvane {
namespace {

using test::unhex;

TEST(Base64, StrictDecoding)
{
    struct Row {
        std::string_view text;
        std::optional<std::string> bytes;
    };
    // A final group holding one byte has four spare bits, and one holding two bytes has two. In
    // Zg== the g is 100000, whose low four bits are zero; in Zh== the h is 100001, which would
    // give the same byte f a second spelling and is refused.
    const Row rows[] = {
        {"", std::string()},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
        {"Zg", std::nullopt},        // padding missing
        {"Zm8", std::nullopt},       // padding missing
        {"Zh==", std::nullopt},      // unused bits not zero
        {"Zm9=", std::nullopt},      // unused bits not zero
        {"Zg=a", std::nullopt},      // padding in the middle
        {"Z===", std::nullopt},
        {"====", std::nullopt},
        {"Zm9v\n", std::nullopt},    // line break
        {" Zm9v", std::nullopt},     // whitespace
        {"Zm 9v", std::nullopt},
        {"Zm9-", std::nullopt},      // URL-safe alphabet
        {"Zm9v====", std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(crypto::base64_decode(row.text), row.bytes) << row.text;
        // Over its own text, and from further on in the same buffer, as the manifest
        // is decoded: the same bytes, the same refusals.
        for (const std::size_t ahead : {0, 5}) {
            std::string buffer = std::string(ahead, '#') + std::string(row.text);
            const auto length = crypto::base64_decode_into(
                std::string_view(buffer).substr(ahead), buffer.data());
            ASSERT_EQ(length.has_value(), row.bytes.has_value()) << row.text;
            if (length) {
                EXPECT_EQ(buffer.substr(0, *length), *row.bytes) << row.text;
            }
        }
    }
}

TEST(Base64, EncodeDecodeRoundTrip)
{
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    for (std::size_t n = 0; n < 8; ++n) {
        // Consecutive lengths from 250 on cover all three remainders modulo 3, and so no padding,
        // one = and two =. substr clamps at the 256 bytes there are.
        const std::string bytes = all.substr(0, 250 + n);
        EXPECT_EQ(crypto::base64_decode(crypto::base64_encode(bytes)), bytes);
    }
}

// Expects 64 hex digits, which make the 32 raw bytes of a key; std::copy does not check the length
// against the array.
PublicKey key_of(std::string_view hex)
{
    PublicKey key{};
    const std::string raw = unhex(hex);
    std::copy(raw.begin(), raw.end(), key.begin());
    return key;
}

// Fields are hex text, to be passed through unhex before use. A signature is 64 bytes, R in the
// first 32 and S in the last 32, which the tests below rely on when they alter one half.
struct Vector {
    std::string_view secret, public_key, message, signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
constexpr Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, AcceptsTheRfcVectorsAndNothingAltered)
{
    for (const Vector& v : kRfc8032) {
        const std::string message = unhex(v.message);
        const std::string signature = unhex(v.signature);
        const PublicKey key = key_of(v.public_key);
        EXPECT_TRUE(crypto::ed25519_verify(message, signature, key)) << v.public_key;

        std::string other = message + "x";
        EXPECT_FALSE(crypto::ed25519_verify(other, signature, key));
        std::string bent = signature;
        bent[5] = static_cast<char>(bent[5] ^ 1);
        EXPECT_FALSE(crypto::ed25519_verify(message, bent, key));
        EXPECT_FALSE(crypto::ed25519_verify(message, signature.substr(0, 63), key));
    }
}

/// S + L satisfies the same equation modulo L but is not the canonical scalar.
TEST(Ed25519, RefusesNonCanonicalS)
{
    // L, the order of the base point, as 32 bytes with the lowest first. The final 0x10 is bit
    // 252, since 31 × 8 + 4 = 252.
    static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                            0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    const Vector& v = kRfc8032[0];
    std::string signature = unhex(v.signature);
    unsigned carry = 0;
    // Adds L to S in place, byte by byte from the lowest. The first step is 0x5f + 0xed = 0x14c,
    // which stores 0x4c and carries 1; the next is 0xb8 + 0xd3 + 1 = 0x18c, which stores 0x8c and
    // carries 1 again.
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<std::uint8_t>(signature[32 + i]) + kL[i] + carry;
        signature[32 + i] = static_cast<char>(sum & 0xFF);
        carry = sum >> 8;
    }
    // The top bytes are 0x0b and 0x10, so the sum fits in 32 bytes. A lost carry would make the
    // value something other than S + L.
    ASSERT_EQ(carry, 0U);
    EXPECT_FALSE(crypto::ed25519_verify(unhex(v.message), signature, key_of(v.public_key)));
}

/// With R the identity and S = k·a, [S]B − [k]A is the identity, so R "verifies" by the
/// cofactorless equation; a strict verifier must still refuse the small-order R.
TEST(Ed25519, RefusesIdentityR)
{
    ASSERT_GE(sodium_init(), 0);
    unsigned char a[32] = {};
    a[0] = 7; // any scalar below L
    unsigned char public_key[32];
    // The noclamp form multiplies by a exactly as given. Clamping would change the 7, and the
    // public key would no longer be [a]B, which the algebra below needs.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(public_key, a), 0);

    const std::string message = "manifest";
    unsigned char r[32] = {1}; // the identity point's encoding
    unsigned char hash[64];
    crypto_hash_sha512_state st;
    // k is SHA-512 over R, the public key and the message, in that order, as a verifier computes
    // it. Another order would give a different k, and the forgery would fail for the wrong reason.
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, r, 32);
    crypto_hash_sha512_update(&st, public_key, 32);
    crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    crypto_hash_sha512_final(&st, hash);
    unsigned char k[32];
    crypto_core_ed25519_scalar_reduce(k, hash);
    unsigned char s[32];
    // The product is reduced modulo L, so S is canonical and cannot be refused on that ground.
    crypto_core_ed25519_scalar_mul(s, k, a);

    // The forgery really satisfies [S]B = [k]A (+ identity).
    unsigned char sb[32], ka[32];
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb, s), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka, k, public_key), 0);
    ASSERT_EQ(std::memcmp(sb, ka, 32), 0);

    std::string signature(reinterpret_cast<const char*>(r), 32);
    signature.append(reinterpret_cast<const char*>(s), 32);
    PublicKey key{};
    std::copy(std::begin(public_key), std::end(public_key), key.begin());
    EXPECT_FALSE(crypto::ed25519_verify(message, signature, key));
}

/// With the identity as public key, R = [r]B and S = r satisfy the equation for any
/// message; the small-order key must be refused.
TEST(Ed25519, RefusesSmallOrderKey)
{
    ASSERT_GE(sodium_init(), 0);
    // No hash is needed here: [k]A is the identity for any k when A is the identity, so the
    // message plays no part in the equation.
    unsigned char r_scalar[32] = {};
    r_scalar[0] = 9;
    unsigned char r[32];
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r, r_scalar), 0);
    std::string signature(reinterpret_cast<const char*>(r), 32);
    signature.append(reinterpret_cast<const char*>(r_scalar), 32);
    PublicKey identity{};
    identity[0] = 1;
    EXPECT_FALSE(crypto::ed25519_verify("anything", signature, identity));
}

/// Against libsodium's own strict verifier, on valid signatures and on every kind of
/// damage: a flipped bit anywhere, S + L, an R or a key moved by a point of small order.
/// The one intended difference: a key with a small-order component is always refused.
TEST(Ed25519, DecidesAsLibsodiumDoes)
{
    ASSERT_GE(sodium_init(), 0);
    // A point of order 8; checked below rather than trusted.
    const std::string t8 = unhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");
    // Points into t8, which has to stay alive and unchanged for as long as plus_t is used.
    const auto* t = reinterpret_cast<const unsigned char*>(t8.data());
    {
        unsigned char sum[32];
        std::memcpy(sum, t, 32);
        for (int i = 1; i < 8; ++i) {
            ASSERT_EQ(crypto_core_ed25519_add(sum, sum, t), 0);
            // After step i the sum is (i + 1) times the point. It must not be the identity for i =
            // 1 to 6 and must be at i = 7, the eighth multiple; comparing with i < 7 states both.
            ASSERT_NE(sum[0] == 1 && sodium_is_zero(sum + 1, 31) == 1, i < 7) << "order 8 at step " << i;
        }
    }
    const auto plus_t = [&](const unsigned char* point) {
        std::string out(32, '\0');
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda
        // returns a string.
        EXPECT_EQ(crypto_core_ed25519_add(reinterpret_cast<unsigned char*>(out.data()), point, t), 0);
        return out;
    };

    std::mt19937 rng(2024);
    int accepted = 0;
    for (int round = 0; round < 200; ++round) {
        unsigned char pk[32], sk[64];
        crypto_sign_keypair(pk, sk);
        std::string message(rng() % 300, '\0');
        for (char& c : message) {
            c = static_cast<char>(rng());
        }
        std::string signature(64, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
        PublicKey key{};
        std::copy(std::begin(pk), std::end(pk), key.begin());

        const auto same = [&](const std::string& m, const std::string& sig, const PublicKey& k, const char* what) {
            const bool theirs = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                                            reinterpret_cast<const unsigned char*>(m.data()),
                                                            m.size(), k.data()) == 0;
            EXPECT_EQ(crypto::ed25519_verify(m, sig, k), theirs) << what << " in round " << round;
            accepted += theirs ? 1 : 0;
        };
        same(message, signature, key, "the signature as made");

        std::string bent = signature;
        bent[rng() % 64] ^= static_cast<char>(1 << (rng() % 8));
        same(message, bent, key, "a bit of the signature flipped");
        // The length can be 0, and the modulus by other.size() below would then divide by zero.
        if (!message.empty()) {
            std::string other = message;
            other[rng() % other.size()] ^= static_cast<char>(1 << (rng() % 8));
            same(other, signature, key, "a bit of the message flipped");
        }
        std::string moved_r = plus_t(reinterpret_cast<const unsigned char*>(signature.data())) + signature.substr(32);
        same(message, moved_r, key, "R plus a point of order 8");
        std::string small_r = t8 + signature.substr(32);
        same(message, small_r, key, "R of order 8");

        PublicKey mixed{};
        const std::string moved_key = plus_t(pk);
        std::copy(moved_key.begin(), moved_key.end(), mixed.begin());
        EXPECT_FALSE(crypto::ed25519_verify(message, signature, mixed)) << "a key with a small-order component";
    }
    // One untouched signature per round makes 200. A higher count would mean a damaged one was
    // accepted, which agreement between the two verifiers alone would not show.
    EXPECT_EQ(accepted, 200) << "only the signatures as made verify";
}

TEST(Sha256, KnownDigests)
{
    EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Fed in two pieces, abc must give the digest of the whole, so the state has to carry over
    // between calls.
    crypto::Sha256 pieces;
    pieces.update("a", 1);
    pieces.update("bc", 2);
    EXPECT_EQ(pieces.finish_hex(), crypto::sha256_hex("abc"));
}

} // namespace
} // namespace orvane
