#pragma once

#include "app/endpoints.hpp"
#include "mirror_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::publish {

/// The mirror's next release, when it announces one.
struct NextReport {
    std::uint64_t serial = 0;
    std::uint64_t files = 0;
    std::uint64_t objects = 0;
    std::uint64_t patches = 0;
    std::optional<std::uint64_t> expires;
    std::optional<std::uint64_t> available_at;
};

struct CheckReport {
    std::uint64_t serial = 0;
    std::uint64_t files = 0;
    std::uint64_t objects = 0;
    std::uint64_t patches = 0;
    /// The release's signed expiry, seconds since 1970.
    std::optional<std::uint64_t> expires;
    /// What `manifest.next.json` holds, when the mirror has one.
    std::optional<NextReport> next;
    /// One line per problem found; empty when the mirror is sound.
    std::vector<std::string> problems;
};

/// Reads the mirror's manifest with the launcher's decoder and every object it names the
/// way the launcher's download engine would check it: present, of the right transfer
/// length, and decompressing to the right size and SHA-256; then its patch index, and
/// with `decode_deltas` every listed patch applied to its old object. The same for the
/// next release in `manifest.next.json`, when there is one, which must also follow the
/// current release.
[[nodiscard]] CheckReport check_mirror(MirrorReader& mirror, const PublicKey& key,
                                       bool decode_deltas = false);

} // namespace orvane::publish
