#pragma once

#include "support/fixture_server.hpp"

#include <filesystem>

namespace orvane::test {

/// Certificates made with the openssl program for TLS tests, all for 127.0.0.1.
struct TlsSet {
    /// A certificate signed by nothing but itself.
    TlsFiles self_signed;
    /// A test authority (PEM) and a server certificate it signed.
    std::filesystem::path authority;
    TlsFiles signed_by_authority;
};

/// Writes a fresh set into `dir`; fails the test when openssl cannot make it.
[[nodiscard]] TlsSet make_tls_set(const std::filesystem::path& dir);

} // namespace orvane::test
