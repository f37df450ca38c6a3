#pragma once

#include "failure.hpp"
#include "push.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::publish {

/// Releases kept by default: the current one and the two that patches are made from by
/// default (release --deltas 2).
inline constexpr std::uint64_t kDefaultKeep = 3;

struct PruneOptions {
    std::filesystem::path mirror_dir;
    PublicKey key{};
    std::vector<PushDestination> destinations;
    /// None: the default, raised to what the current patch index needs.
    std::optional<std::uint64_t> keep{};
    bool dry_run = false;
    s3::RetryPolicy retry{};
};

struct PrunedFile {
    /// "the mirror folder" or the destination as given.
    std::string where;
    std::string relative;
    std::uint64_t size = 0;
};

/// What one destination served when prune read it.
struct LiveDestination {
    /// The destination as given.
    std::string where;
    /// The serials of its verified manifest.json and manifest.next.json, those it has.
    std::vector<std::uint64_t> serials;
};

struct PruneSummary {
    std::uint64_t keep = 0;
    /// The serials whose files stay, newest first.
    std::vector<std::uint64_t> kept_serials;
    /// What each destination serves, which stays too; empty without destinations, when
    /// only the folder's own history decides.
    std::vector<LiveDestination> live;
    std::vector<PrunedFile> removed;
};

/// Removes from the mirror folder and the destinations every object, patch and patch
/// index that none of the last `keep` published releases (the publisher's own history)
/// references. What the current manifest and patch index list always stays, and so does
/// whatever each destination serves now: its manifest.json and manifest.next.json, read
/// and verified with the key, and their patch indexes. A `keep` that would let a patch
/// of the current index lose the release it starts from is refused. The folder's lock is
/// held throughout. With `dry_run` nothing is removed and the summary says what would be.
[[nodiscard]] Outcome<PruneSummary> prune(const PruneOptions& options);

} // namespace orvane::publish
