/*
 * Creates, loads and uses the Ed25519 key pair that signs releases. Only the 32-byte seed goes to
 * disk, as hexadecimal text; generate and load each obtain a seed and hand it to derive_from_seed,
 * which rebuilds both halves of the pair in memory. Signing then needs no further file access.
 */
#include "keys.hpp"

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "os.hpp"
#include "platform/fs.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <sodium.h>
#include <stdexcept>

namespace orvane::publish {
namespace {

// A key file is 65 bytes; anything much larger is not one, and is not read whole.
constexpr std::uint64_t kMaxKeyFileSize = 256;

void ensure_sodium()
{
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // an error and repeated calls do no harm.
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium could not be initialised");
    }
}

/// Zeroes a buffer that held secret material in a way the compiler keeps.
void wipe(std::string& text)
{
    sodium_memzero(text.data(), text.size());
}

} // namespace

// Moving an array copies its bytes, so the source's secret has to be zeroed explicitly. A
// moved-from key keeps its public half but can no longer sign.
SigningKey::SigningKey(SigningKey&& other) noexcept
    : m_secret(other.m_secret), m_public(other.m_public)
{
    sodium_memzero(other.m_secret.data(), other.m_secret.size());
}

SigningKey::~SigningKey()
{
    sodium_memzero(m_secret.data(), m_secret.size());
}

// The derivation is deterministic: the same seed gives the same pair every time, which is why the
// file needs nothing else.
void SigningKey::derive_from_seed(const std::array<std::uint8_t, 32>& seed)
{
    ensure_sodium();
    crypto_sign_seed_keypair(m_public.data(), m_secret.data(), seed.data());
}

Outcome<SigningKey> SigningKey::generate(const std::filesystem::path& key_file)
{
    ensure_sodium();
    std::array<std::uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    SigningKey key;
    key.derive_from_seed(seed);
    std::string text = crypto::to_hex(seed.data(), seed.size()) + "\n";
    sodium_memzero(seed.data(), seed.size());
    auto created = os::create_private_file(key_file, text);
    // Wiped before the result is examined, so the failure paths below are covered too.
    wipe(text);
    if (!created) {
        if (created.error().number == EEXIST) {
            return fail(fmt::format("{} already exists; a key file is never overwritten",
                                    key_file.string()));
        }
        return fail_io("create", key_file, created.error());
    }
    return key;
}

Outcome<SigningKey> SigningKey::load(const std::filesystem::path& key_file)
{
    auto info = platform::file_info(key_file);
    if (!info) {
        return fail_io("read the key file", key_file, info.error());
    }
    if (!info->regular || info->size > kMaxKeyFileSize) {
        return fail(fmt::format("{} is not a key file made by keygen", key_file.string()));
    }
    auto text = platform::read_file(key_file);
    if (!text) {
        return fail_io("read the key file", key_file, text.error());
    }
    std::string_view digits = *text;
    // Strips one "\n" and then one "\r", in that order, so a "\r\n" ending passes; a second line
    // end leaves too many characters and is refused.
    if (digits.ends_with('\n')) {
        digits.remove_suffix(1);
    }
    if (digits.ends_with('\r')) {
        digits.remove_suffix(1);
    }
    std::array<std::uint8_t, 32> seed{};
    // The length test comes first and guards the loop, keeping index 2 * i + 1 at 63 or below. The
    // digits "a3" become 10 << 4 | 3 = 163.
    bool valid = digits.size() == 64;
    for (std::size_t i = 0; valid && i < seed.size(); ++i) {
        const int high = text::hex_digit_value(digits[2 * i]);
        const int low = text::hex_digit_value(digits[2 * i + 1]);
        valid = high >= 0 && low >= 0;
        seed[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    // digits is a view into this text, so the wipe must follow the last digit read.
    wipe(*text);
    if (!valid) {
        sodium_memzero(seed.data(), seed.size());
        // The content is secret: say what is wrong, never what is there.
        return fail(
            fmt::format("{} is not a key file made by keygen (expected 64 hexadecimal digits)",
                        key_file.string()));
    }
    SigningKey key;
    key.derive_from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    // The mask keeps the group and other bits: 0644 leaves 044 and warns, 0600 leaves 0. The key
    // is returned either way.
    if (auto bits = os::permission_bits(key_file); bits && (*bits & 077) != 0) {
        fmt::print(stderr,
                   "orvane-publish: warning: {} can be read by other users (mode {:04o}); "
                   "run chmod 600 on it\n",
                   key_file.string(), *bits);
    }
    return key;
}

std::string SigningKey::public_hex() const
{
    return crypto::to_hex(m_public.data(), m_public.size());
}

std::string SigningKey::sign(std::string_view message) const
{
    // crypto_sign_detached writes into the buffer without checking its size, so it is allocated at
    // full length first.
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         m_secret.data());
    return signature;
}

} // namespace orvane::publish
