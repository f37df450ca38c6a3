#pragma once

#include "deltas.hpp"
#include "failure.hpp"
#include "layout.hpp"
#include "objects.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::publish {

struct ReleaseOptions {
    std::filesystem::path key_file;
    std::filesystem::path game_dir;
    std::filesystem::path mirror_dir;
    std::string client_version;
    std::uint64_t build = 0;
    std::string game_exe;
    std::optional<std::uint64_t> serial;
    std::optional<std::filesystem::path> launcher_file;
    std::string launcher_version;
    GzipMode gzip = GzipMode::automatic;
    /// Take an object already in the store when its length is right, without reading it
    /// back: for very large stores known to be sound.
    bool trust_existing = false;
    DeltaOptions deltas{};
    /// How long from now the release stays valid (seconds); nothing for no expiry.
    std::optional<std::int64_t> expires_in;
    /// Publish as the mirror's next release (`manifest.next.json`), which launchers
    /// download ahead of its day while `manifest.json` stays what they install.
    bool next = false;
    /// For a next release: when it is meant to become current, shown to players.
    std::optional<std::uint64_t> available_at;
};

struct ReleaseSummary {
    std::uint64_t serial = 0;
    std::uint64_t files = 0;
    std::uint64_t objects = 0;
    std::uint64_t new_objects = 0;
    /// Content bytes of the distinct objects.
    std::uint64_t bytes = 0;
    /// What a fresh installation downloads: the distinct objects as stored.
    std::uint64_t stored_bytes = 0;
    std::uint64_t manifest_bytes = 0;
    /// Objects found damaged in the store and written again from the game folder: the
    /// object's path and what was wrong with it.
    std::vector<std::string> repaired;
    /// The public key the manifest was signed for, in hex.
    std::string public_key;
    DeltaSummary deltas{};
    /// The signed expiry, seconds since 1970.
    std::optional<std::uint64_t> expires;
    /// Published as the next release.
    bool next = false;
    std::optional<std::uint64_t> available_at;
    /// The serial of the next release this current one replaced (its
    /// `manifest.next.json` is gone): the same release made current, or one after it.
    std::optional<std::uint64_t> replaced_next;
};

/// Builds a signed release of `game_dir` into `mirror_dir`: the objects first, each
/// through a staging name and a rename, then the patches from earlier releases and
/// their index, then `manifest.json`, replaced in one rename. Every published manifest
/// is also kept in the publisher's folder, for the patches of later releases.
/// Everything the launcher would refuse is refused here first, every offender listed.
///
/// With `options.next` the signed manifest goes to `manifest.next.json` instead and
/// `manifest.json` stays as it is. A current release that is the next one (the same
/// files, game executable, version and launcher) takes the next one's serial unless
/// told another; `manifest.next.json` goes once a current release at or above its
/// serial is in place.
[[nodiscard]] Outcome<ReleaseSummary> release(const ReleaseOptions& options);

} // namespace orvane::publish
