// SHA-256 and SHA-512 from OpenSSL, for the Linux build.
#include "base/crypto.hpp"
#include "base/crypto_backend.hpp"

#include <memory>
#include <new>
#include <openssl/evp.h>

namespace orvane::crypto {

bool detail::sha512_of(std::initializer_list<std::string_view> pieces, unsigned char (&digest)[64])
{
    // The unique_ptr frees the context on every return path, the early failures included.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) {
        return false;
    }
    // Feeding the pieces in order gives the digest of their concatenation without building a
    // joined copy of the message.
    for (std::string_view piece : pieces) {
        if (EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1) {
            return false;
        }
    }
    unsigned int size = 0;
    return EVP_DigestFinal_ex(ctx.get(), digest, &size) == 1 && size == 64;
}

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new())
{
    // The destructor does not run when a constructor throws, so the context is freed here;
    // EVP_MD_CTX_free accepts the null left by a failed allocation.
    if (m_ctx == nullptr ||
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx));
        throw std::bad_alloc();
    }
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx));
}

void Sha256::update(const void* data, std::size_t size)
{
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data, size);
}

std::string Sha256::finish_hex()
{
    // The buffer fits the largest digest OpenSSL makes; SHA-256 sets the length to 32, which
    // to_hex turns into 64 digits.
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), digest, &length);
    return to_hex(digest, length);
}

} // namespace orvane::crypto
