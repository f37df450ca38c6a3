// What push checks before anything leaves the mirror folder: every compressed object
// and patch it is about to send, against what the signed manifests say.
#pragma once

#include "failure.hpp"
#include "objects.hpp"
#include "upload.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orvane::publish {

/// What the files of the mirror folder must be, from the manifests push verified.
struct Expected {
    /// Every compressed object the current and the next release list, by its path below
    /// the mirror folder: what its manifest entry promises.
    std::map<std::string, ObjectPromise> compressed;
    /// The size of every content a verified manifest names (the current, the next and the
    /// kept ones), by SHA-256: what a patch starts from and leads to.
    std::map<std::string, std::uint64_t> content_sizes;
};

/// Checks the compressed objects and patches among `files` the way a launcher would use
/// them: a compressed object must decompress to its entry's size and SHA-256; a patch,
/// applied to the stored content it starts from, must give exactly the content its name
/// says. Each checked file's `sha256` becomes the hash of the bytes checked, so that the
/// store refuses whatever else might later be read under that name. Runs on every
/// processor, with scratch files in `scratch`. Fails naming every damaged file.
[[nodiscard]] Outcome<void> check_outgoing(const std::filesystem::path& mirror_dir,
                                           const std::filesystem::path& scratch,
                                           const std::vector<LocalFile*>& files,
                                           const Expected& expected);

} // namespace orvane::publish
