#pragma once

#include "support/fixture_server.hpp"
#include "support/signing.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace orvane::test {

/// A release as a publisher would make it: files, a signed manifest and the objects,
/// served by fixture servers under a base path or written into a mirror folder.
struct Release {
    std::uint64_t serial = 1;
    std::string client_version = "1.0.0";
    std::string game_exe = "game.exe";
    std::map<std::string, std::string> files;
    /// Paths whose objects are stored gzip-compressed.
    std::map<std::string, bool> compressed;
    /// A launcher build offered with the release: version and content.
    std::optional<std::pair<std::string, std::string>> launcher;
    /// The signed end of the release's validity, seconds since 1970.
    std::optional<std::uint64_t> expires;
    /// When it is meant to become current, for a next release.
    std::optional<std::uint64_t> available_at;
    /// Published as the mirror's next release: the envelope is `manifest.next.json`.
    bool next = false;

    /// The manifest JSON (the payload that gets signed).
    [[nodiscard]] std::string manifest() const;
    /// Serves the envelope and every object on `server` under `base` (e.g. "/m").
    void publish(FixtureServer& server, const std::string& base, const SigningKey& key) const;
    /// Writes the envelope and every object into `dir` as a mirror holds them:
    /// `manifest.json` and `objects/xx/HASH[.gz]`.
    void write_mirror(const std::filesystem::path& dir, const SigningKey& key) const;
};

/// gzip (RFC 1952) of `data`.
[[nodiscard]] std::string gzip(std::string_view data);

} // namespace orvane::test
