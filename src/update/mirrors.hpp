#pragma once

#include "app/endpoints.hpp"
#include "app/update_error.hpp"
#include "base/utc_time.hpp"
#include "update/manifest.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

namespace http {
class Client;
}

/// The largest manifest envelope the launcher reads.
inline constexpr std::uint64_t kMaxEnvelope = 8 * 1024 * 1024;

/// How long one mirror may take to send a manifest, from connecting to its last byte.
inline constexpr std::chrono::seconds kManifestLimit{20};

/// The run's own copy of the mirror list, in the configured order.
[[nodiscard]] std::vector<std::string> update_mirrors(const Endpoints& endpoints);

struct FetchedManifest {
    Manifest manifest;
    /// The base URL of the mirror that served it.
    std::string mirror;
};

/// What a verified manifest must also be for a run to take it.
struct Acceptance {
    /// The time expiries are judged by, in seconds since 1970. Asked at most once, when
    /// the first verified manifest arrives, so that it may wait for what the caller reads
    /// meanwhile (the install state's last run).
    std::function<std::int64_t()> now = [] { return utc::now(); };
    /// The anti-rollback mark: the serial of the newest release this user completed.
    /// An older manifest is passed over; an equal one is taken.
    std::uint64_t max_serial = 0;
};

/// Asks each mirror in turn, never two at once, for its signed manifest and returns
/// the first one that verifies, has not expired and is not older than the mark.
/// Transport failures and refused statuses count as `offline`; an envelope over 8 MiB
/// is the manifest error "too large"; an expired release is `expired`, an older one
/// `rollback`; the other errors come from `decode_manifest`. A mirror that lags behind
/// the others (a cache a re-sign behind, a frozen copy) costs nothing while another
/// serves the current release. When every mirror fails, the last one's error is the
/// answer, except that a mirror which sent a verified but stale release answered: when
/// the others were out of reach, the answer is the last such mirror's (`expired` with
/// the latest expiry any of them sent, or `rollback`), not `offline`.
/// `on_failure`, when given, hears each mirror's failure as it happens.
[[nodiscard]] Result<FetchedManifest> fetch_manifest(
    const http::Client& client, const std::vector<std::string>& mirrors,
    const std::optional<PublicKey>& key, std::chrono::milliseconds limit = kManifestLimit,
    const std::function<void(std::string_view mirror, const UpdateError& error)>& on_failure = {},
    const Acceptance& acceptance = {});

/// Moves the mirror that served the manifest to the front; the others keep their order.
void promote_mirror(std::vector<std::string>& mirrors, std::string_view serving);

/// The anti-rollback rule: a manifest older than the newest one this user completed is
/// refused; an equal one is fine.
[[nodiscard]] Result<void> check_rollback(std::uint64_t serial, std::uint64_t max_serial);

} // namespace orvane
