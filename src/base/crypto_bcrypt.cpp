// SHA-256 and SHA-512 from CNG (bcrypt.dll), for the Windows build: the system's own
// implementation, so that no OpenSSL has to be shipped with the launcher.
#include "base/crypto.hpp"
#include "base/crypto_backend.hpp"

#include <algorithm>
#include <new>

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

namespace orvane::crypto {
namespace {

/// One algorithm provider per hash for the whole process; CNG allows using it from
/// several threads at once, and opening one costs far more than a hash of a small file.
class Provider {
public:
    explicit Provider(const wchar_t* algorithm)
    {
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&m_handle, algorithm, nullptr, 0))) {
            m_handle = nullptr;
        }
    }
    ~Provider()
    {
        if (m_handle != nullptr) {
            BCryptCloseAlgorithmProvider(m_handle, 0);
        }
    }
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    /// A new hash object, or null when CNG refuses (no memory).
    [[nodiscard]] BCRYPT_HASH_HANDLE new_hash() const
    {
        BCRYPT_HASH_HANDLE hash = nullptr;
        if (m_handle == nullptr ||
            !BCRYPT_SUCCESS(BCryptCreateHash(m_handle, &hash, nullptr, 0, nullptr, 0, 0))) {
            return nullptr;
        }
        return hash;
    }

private:
    BCRYPT_ALG_HANDLE m_handle = nullptr;
};

const Provider& sha256_provider()
{
    static const Provider provider(BCRYPT_SHA256_ALGORITHM);
    return provider;
}

const Provider& sha512_provider()
{
    static const Provider provider(BCRYPT_SHA512_ALGORITHM);
    return provider;
}

/// BCryptHashData takes a 32-bit length: larger pieces go in slices.
bool hash_data(BCRYPT_HASH_HANDLE hash, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const auto slice = static_cast<ULONG>(std::min<std::size_t>(size, 1U << 30));
        if (!BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(bytes), slice, 0))) {
            return false;
        }
        bytes += slice;
        size -= slice;
    }
    return true;
}

} // namespace

bool detail::sha512_of(std::initializer_list<std::string_view> pieces, unsigned char (&digest)[64])
{
    BCRYPT_HASH_HANDLE hash = sha512_provider().new_hash();
    if (hash == nullptr) {
        return false;
    }
    bool ok = true;
    for (std::string_view piece : pieces) {
        ok = ok && hash_data(hash, piece.data(), piece.size());
    }
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, 64, 0));
    BCryptDestroyHash(hash);
    return ok;
}

Sha256::Sha256() : m_ctx(sha256_provider().new_hash())
{
    if (m_ctx == nullptr) {
        throw std::bad_alloc();
    }
}

Sha256::~Sha256()
{
    BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(m_ctx));
}

void Sha256::update(const void* data, std::size_t size)
{
    // Fails only for a bad handle, which the constructor rules out.
    hash_data(static_cast<BCRYPT_HASH_HANDLE>(m_ctx), data, size);
}

std::string Sha256::finish_hex()
{
    std::uint8_t digest[32];
    BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(m_ctx), digest, sizeof digest, 0);
    return to_hex(digest, sizeof digest);
}

} // namespace orvane::crypto
