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

/// The run's own copy of the mirror list, in the configured order.
[[nodiscard]] std::vector<std::string> update_mirrors(const Endpoints& endpoints);

struct FetchedManifest {
    Manifest manifest;
    /// The base URL of the mirror that served it.
    std::string mirror;
};

/// Asks each mirror in turn, never two at once, for its signed manifest and returns
/// the first one that verifies and has not expired at `now` (seconds since 1970).
/// Transport failures and refused statuses count as `offline`; an envelope over 8 MiB
/// is the manifest error "too large"; an expired release is `expired`; the other
/// errors come from `decode_manifest`. When every mirror fails, the last one's error
/// is the answer, except that a mirror which sent an expired release answered: when
/// the others were out of reach, the answer is `expired` (with the latest expiry any
/// of them sent), not `offline`.
/// `on_failure`, when given, hears each mirror's failure as it happens.
[[nodiscard]] Result<FetchedManifest> fetch_manifest(
    const http::Client& client, const std::vector<std::string>& mirrors,
    const std::optional<PublicKey>& key, std::chrono::milliseconds limit = std::chrono::seconds(20),
    const std::function<void(std::string_view mirror, const UpdateError& error)>& on_failure = {},
    std::int64_t now = utc::now());

/// Moves the mirror that served the manifest to the front; the others keep their order.
void promote_mirror(std::vector<std::string>& mirrors, std::string_view serving);

/// The anti-rollback rule: a manifest older than the newest one this user completed is
/// refused; an equal one is fine.
[[nodiscard]] Result<void> check_rollback(std::uint64_t serial, std::uint64_t max_serial);

} // namespace orvane
