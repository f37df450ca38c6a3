#pragma once

#include "support.hpp"
#include "update/manifest.hpp"
#include "update/manifest_rules.hpp"

namespace orvane::fuzz {

/// What every manifest the decoder accepts must satisfy, whatever the mirror sent.
inline void check_accepted(const Manifest& manifest)
{
    if (auto broken_rule = validate_manifest(manifest)) {
        broken("an accepted manifest breaks a rule: " + *broken_rule);
    }
    if (manifest.files.size() > kMaxManifestFiles) {
        broken("an accepted manifest lists too many files");
    }
    for (const FileEntry& entry : manifest.files) {
        if (!is_safe_manifest_path(entry.path) || !is_sha256_hex(entry.sha256)) {
            broken("an accepted manifest names an unsafe path or a malformed hash");
        }
    }
}

} // namespace orvane::fuzz
