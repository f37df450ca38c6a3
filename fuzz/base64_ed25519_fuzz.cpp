// The strict base64 and Ed25519 rules against libsodium. Whatever the launcher accepts,
// libsodium accepts too, with the same bytes; what only libsodium accepts is counted and
// shown when the process ends (those are the launcher's deliberate refusals).
//
// The first byte chooses: an even byte fuzzes base64 with the rest as text; an odd one
// fuzzes a signature. Then 32 bytes alter the key and 64 the signature (XORed into the
// fixed key and a real signature of the message, or taken as they are with bit 2 set;
// bit 1 adds the group order to S), and the rest is the message.
#include "base/crypto.hpp"
#include "support.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <sodium.h>

namespace {

using namespace orvane;

class OnlyLibsodium {
public:
    explicit OnlyLibsodium(const char* what) : m_what(what) {}
    ~OnlyLibsodium()
    {
        if (m_count > 0) {
            std::fprintf(stderr, "%s accepted only by libsodium: %lu inputs, the first %s\n", m_what,
                         m_count, m_first.c_str());
        }
    }
    OnlyLibsodium(const OnlyLibsodium&) = delete;
    OnlyLibsodium& operator=(const OnlyLibsodium&) = delete;

    void note(std::string_view input)
    {
        if (m_count++ == 0) {
            m_first = crypto::to_hex(reinterpret_cast<const std::uint8_t*>(input.data()),
                                     std::min<std::size_t>(input.size(), 64));
        }
    }

private:
    const char* m_what;
    unsigned long m_count = 0;
    std::string m_first;
};

OnlyLibsodium g_base64{"base64"};
OnlyLibsodium g_signatures{"Ed25519 signatures"};

void base64(std::string_view text)
{
    const auto ours = crypto::base64_decode(text);
    std::string theirs(text.size() / 4 * 3 + 3, '\0');
    std::size_t theirs_size = 0;
    const char* end = nullptr;
    const bool sodium_ok =
        sodium_base642bin(reinterpret_cast<unsigned char*>(theirs.data()), theirs.size(), text.data(),
                          text.size(), nullptr, &theirs_size, &end, sodium_base64_VARIANT_ORIGINAL) == 0 &&
        end == text.data() + text.size();
    theirs.resize(theirs_size);
    if (ours) {
        if (!sodium_ok || *ours != theirs) {
            fuzz::broken("base64 the launcher accepts is refused or read differently by libsodium");
        }
        if (crypto::base64_encode(*ours) != text) {
            fuzz::broken("accepted base64 is not the one canonical spelling of its bytes");
        }
    } else if (sodium_ok) {
        g_base64.note(text);
    }
}

/// Adds the order of the Ed25519 group to the scalar S (little-endian, mod 2^256).
void add_group_order(std::uint8_t* s)
{
    static constexpr std::array<std::uint8_t, 32> kOrder = {
        0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        carry += s[i] + kOrder[i];
        s[i] = static_cast<std::uint8_t>(carry);
        carry >>= 8;
    }
}

void signature(std::uint8_t mode, const std::uint8_t* data, std::size_t size)
{
    if (size < 96) {
        return;
    }
    const std::string_view message = fuzz::text(data + 96, size - 96);
    std::array<std::uint8_t, 32> key = fuzz::key().public_key;
    std::string sig = fuzz::key().sign(message);
    const bool raw = (mode & 4) != 0;
    for (std::size_t i = 0; i < 32; ++i) {
        key[i] = raw ? data[i] : key[i] ^ data[i];
    }
    for (std::size_t i = 0; i < 64; ++i) {
        sig[i] = static_cast<char>(raw ? data[32 + i] : static_cast<std::uint8_t>(sig[i]) ^ data[32 + i]);
    }
    if ((mode & 2) != 0) {
        add_group_order(reinterpret_cast<std::uint8_t*>(sig.data()) + 32);
    }
    const bool ours = crypto::ed25519_verify(message, sig, key);
    const bool theirs =
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                    reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), key.data()) == 0;
    if (ours && !theirs) {
        fuzz::broken("a signature the launcher accepts is refused by libsodium");
    }
    if (theirs && !ours) {
        g_signatures.note(fuzz::text(data, size));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (sodium_init() < 0) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        base64(fuzz::text(data + 1, size - 1));
    } else {
        signature(data[0], data + 1, size - 1);
    }
    return 0;
}
