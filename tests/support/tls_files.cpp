/*
 * Builds the TLS test files by running openssl commands in a shell: a self-signed pair, then an
 * authority, then a server certificate signed by that authority. The order matters, as the last
 * step reads the authority's files and the request made before it.
 */
#include "support/tls_files.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace orvane::test {
namespace {

// A failed ASSERT returns from this function alone, so make_tls_set goes on to its next command.
void run(const std::string& command)
{
    const std::string quiet = command + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(quiet.c_str()), 0) << command;
}

std::string q(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

} // namespace

TlsSet make_tls_set(const std::filesystem::path& dir)
{
    TlsSet set{{dir / "self.pem", dir / "self.key"},
               dir / "ca.pem",
               {dir / "server.pem", dir / "server.key"}};
    // -nodes leaves the private keys unencrypted, so openssl asks for no passphrase.
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + key + " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
        " -keyout " + q(set.self_signed.key) + " -out " + q(set.self_signed.cert));
    run("openssl req -x509 " + key + " -days 2 -subj /CN=Orvane-Test-CA"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " -keyout " + q(dir / "ca.key") + " -out " + q(set.authority));
    run("openssl req " + key + " -subj /CN=127.0.0.1 -keyout " + q(set.signed_by_authority.key) +
        " -out " + q(dir / "server.csr"));
    {
        // The block closes the stream, which puts the text on disk before openssl reads it.
        std::ofstream ext(dir / "server.ext");
        ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    }
    run("openssl x509 -req -days 2 -in " + q(dir / "server.csr") + " -CA " + q(set.authority) +
        " -CAkey " + q(dir / "ca.key") + " -CAcreateserial -extfile " + q(dir / "server.ext") +
        " -out " + q(set.signed_by_authority.cert));
    return set;
}

} // namespace orvane::test
