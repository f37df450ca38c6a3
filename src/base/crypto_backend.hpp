#pragma once

#include <initializer_list>
#include <string_view>

/// The hash functions that come from the system's cryptographic library: OpenSSL on
/// Linux (crypto_openssl.cpp), CNG on Windows (crypto_bcrypt.cpp). CMake compiles exactly
/// one of them; everything built on top, such as the Ed25519 rules, is shared.
namespace orvane::crypto::detail {

/// SHA-512 of the pieces one after the other; false only when the library fails.
[[nodiscard]] bool sha512_of(std::initializer_list<std::string_view> pieces,
                             unsigned char (&digest)[64]);

} // namespace orvane::crypto::detail
