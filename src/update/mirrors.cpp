#include "update/mirrors.hpp"

#include "base/http.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace orvane {

std::vector<std::string> update_mirrors(const Endpoints& endpoints)
{
    return endpoints.mirrors;
}

Result<FetchedManifest>
fetch_manifest(const http::Client& client, const std::vector<std::string>& mirrors,
               const std::optional<PublicKey>& key, std::chrono::milliseconds limit,
               const std::function<void(std::string_view, const UpdateError&)>& on_failure,
               const Acceptance& acceptance)
{
    std::optional<UpdateError> last;
    std::optional<std::int64_t> now;
    // The latest expiry any mirror sent, and whether the last mirror that sent a verified
    // but stale release sent an older one rather than an expired one.
    std::optional<std::uint64_t> latest_expiry;
    std::optional<UpdateError::Kind> stale;
    for (const std::string& mirror : mirrors) {
        last.reset();
        http::Options options;
        options.timeout = limit;
        options.max_body = kMaxEnvelope;
        auto response = client.get(fmt::format("{}/manifest.json", mirror), options);
        if (!response) {
            last = response.error().kind == http::Failure::too_large
                       ? UpdateError::manifest("too large")
                       : UpdateError::offline(response.error().text);
        } else if (response->head.status >= 400 && response->head.status <= 599) {
            last = UpdateError::offline(http::status_text(response->head.status));
        } else if (auto manifest = decode_manifest(std::move(response->body), key); !manifest) {
            last = std::move(manifest.error());
        } else {
            if (!now) {
                now = acceptance.now ? acceptance.now() : utc::now();
            }
            // A mirror behind the others, or a cache in front of one, beside a current
            // one must cost the player nothing: the walk goes on as for a refused
            // manifest. Nothing older than the mark is ever taken, from any mirror.
            if (has_expired(*manifest, *now)) {
                latest_expiry = std::max(latest_expiry.value_or(0), *manifest->expires);
                last = UpdateError::expired(static_cast<std::int64_t>(*manifest->expires));
            } else if (auto fresh = check_rollback(manifest->serial, acceptance.max_serial); !fresh) {
                last = std::move(fresh.error());
            } else {
                return FetchedManifest{std::move(*manifest), mirror};
            }
            stale = last->kind();
        }
        if (on_failure) {
            on_failure(mirror, *last);
        }
    }
    if (!last) {
        return tl::unexpected(UpdateError::offline("no update mirror is configured"));
    }
    if (stale && (last->kind() == UpdateError::Kind::offline ||
                  last->kind() == UpdateError::Kind::expired ||
                  last->kind() == UpdateError::Kind::rollback)) {
        if (*stale == UpdateError::Kind::rollback) {
            return tl::unexpected(UpdateError::rollback());
        }
        return tl::unexpected(UpdateError::expired(static_cast<std::int64_t>(*latest_expiry)));
    }
    return tl::unexpected(std::move(*last));
}

void promote_mirror(std::vector<std::string>& mirrors, std::string_view serving)
{
    std::erase(mirrors, serving);
    mirrors.insert(mirrors.begin(), std::string(serving));
}

Result<void> check_rollback(std::uint64_t serial, std::uint64_t max_serial)
{
    if (serial < max_serial) {
        return tl::unexpected(UpdateError::rollback());
    }
    return {};
}

} // namespace orvane
