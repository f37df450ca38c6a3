#include "update/delta.hpp"

#include "base/crypto.hpp"
#include "base/http.hpp"
#include "base/json_read.hpp"
#include "base/zstd_patch.hpp"
#include "platform/fs.hpp"
#include "update/download.hpp"
#include "update/manifest_rules.hpp"
#include "update/placement.hpp"

#include <fmt/format.h>

namespace orvane {
namespace {

/// How long the index may take as a whole; it is small, and the run waits for it.
constexpr std::chrono::seconds kIndexTimeout{60};

} // namespace

template <> struct json::Record<DeltaRecord> {
    static constexpr std::string_view name = "DeltaRecord";
    static constexpr json::Field fields[] = {
        json::field<&DeltaRecord::from>("from"),
        json::field<&DeltaRecord::to>("to"),
        json::field<&DeltaRecord::size>("size"),
    };
};

tl::expected<DeltaIndex, std::string> DeltaIndex::read(std::string_view text)
{
    if (text.size() > kMaxDeltaIndex) {
        return tl::unexpected(std::string("over 4 MiB"));
    }
    auto records = json::read<std::vector<DeltaRecord>>(text);
    if (!records) {
        return tl::unexpected(std::move(records.error().message));
    }
    DeltaIndex index;
    for (const DeltaRecord& record : *records) {
        if (!is_sha256_hex(record.from) || !is_sha256_hex(record.to)) {
            return tl::unexpected("not a SHA-256: " +
                                  (is_sha256_hex(record.from) ? record.to : record.from));
        }
        index.m_sizes[record.from + record.to] = record.size;
    }
    return index;
}

DeltaIndex DeltaIndex::parse(std::string_view text)
{
    return read(text).value_or(DeltaIndex{});
}

std::vector<DeltaRecord> DeltaIndex::records() const
{
    std::vector<DeltaRecord> out;
    out.reserve(m_sizes.size());
    for (const auto& [key, size] : m_sizes) {
        out.push_back(DeltaRecord{key.substr(0, 64), key.substr(64), size});
    }
    return out;
}

std::optional<std::uint64_t> DeltaIndex::size_of(std::string_view from, std::string_view to) const
{
    std::string key;
    key.reserve(from.size() + to.size());
    key.append(from).append(to);
    if (auto it = m_sizes.find(key); it != m_sizes.end()) {
        return it->second;
    }
    return std::nullopt;
}

std::string delta_index_url(std::string_view base, std::uint64_t serial)
{
    return fmt::format("{}/deltas/{}.json", base, serial);
}

std::string patch_url(std::string_view base, std::string_view from, std::string_view to)
{
    return fmt::format("{}/deltas/{}/{}-{}.zst", base, to.substr(0, 2), from, to);
}

bool may_patch(const std::vector<FileEntry>& fetch, const LocalState& state)
{
    for (const FileEntry& entry : fetch) {
        if (auto it = state.files.find(entry.path); it != state.files.end() &&
                                                    !it->second.sha256.empty() &&
                                                    it->second.sha256 != entry.sha256) {
            return true;
        }
    }
    return false;
}

DeltaIndex fetch_delta_index(const http::Client& client, std::string_view mirror,
                             std::uint64_t serial, const DownloadOptions& options,
                             std::stop_token stop)
{
    http::Options request;
    request.timeout = kIndexTimeout;
    request.max_body = kMaxDeltaIndex;
    request.stall = options.stall;
    request.stop = std::move(stop);
    auto response = client.get(delta_index_url(mirror, serial), request);
    if (!response || response->head.status != 200) {
        return {};
    }
    return DeltaIndex::parse(response->body);
}

std::optional<PatchOffer> patch_offer(const std::vector<const FileEntry*>& group,
                                      const LocalState& state, const DeltaIndex& index,
                                      const std::filesystem::path& game_dir)
{
    if (index.empty() || group.empty()) {
        return std::nullopt;
    }
    const FileEntry& first = *group.front();
    if (first.size == 0) {
        return std::nullopt;
    }
    for (const FileEntry* entry : group) {
        const auto known = state.files.find(entry->path);
        // The scan leaves a hash only where it may be trusted for this run: a cached
        // record whose size and time still match the file, or one it just computed.
        if (known == state.files.end() || known->second.sha256.empty() || known->second.size == 0 ||
            known->second.sha256 == first.sha256) {
            continue;
        }
        const auto size = index.size_of(known->second.sha256, first.sha256);
        if (!size || *size == 0 || *size >= transfer_length(first)) {
            continue;
        }
        auto old_file = safe_join(game_dir, entry->path);
        if (!old_file) {
            continue;
        }
        return PatchOffer{known->second.sha256, *size, std::move(*old_file)};
    }
    return std::nullopt;
}

Result<std::filesystem::path> finish_patch(const std::filesystem::path& part,
                                           const std::filesystem::path& old_file,
                                           const std::filesystem::path& ok, const FileEntry& entry)
{
    const auto refuse = [&](std::string why) -> tl::unexpected<UpdateError> {
        (void)platform::remove_file(ok);
        (void)platform::remove_file(part);
        return tl::unexpected(UpdateError::corrupt(fmt::format("{}: {}", entry.path, why)));
    };
    auto old = platform::MappedFile::open_read(old_file);
    if (!old) {
        (void)platform::remove_file(part);
        return io_failure(old.error());
    }
    auto patch = platform::MappedFile::open_read(part);
    if (!patch) {
        (void)platform::remove_file(part);
        return io_failure(patch.error());
    }
    auto out = platform::MappedFile::create(ok, entry.size);
    if (!out) {
        (void)platform::remove_file(part);
        return io_failure(out.error());
    }
    auto produced = zstd::apply_patch(old->bytes(), patch->bytes(), out->writable());
    if (!produced) {
        return refuse(produced.error());
    }
    if (*produced != entry.size) {
        return refuse("the patch produced another size");
    }
    crypto::Sha256 digest;
    digest.update(out->bytes().data(), out->bytes().size());
    if (digest.finish_hex() != entry.sha256) {
        return refuse("the patch produced other content");
    }
    // Like a downloaded object's: the data starts on its way to the device now and the
    // download phase waits for it, with the other placed files, before the state
    // records the file as installed.
    out->start_write_back();
    if (auto closed = out->close(); !closed) {
        (void)platform::remove_file(ok);
        (void)platform::remove_file(part);
        return io_failure(closed.error());
    }
    (void)platform::remove_file(part);
    return ok;
}

Result<std::filesystem::path>
download_patch(const http::Client& client, const std::vector<std::string>& mirrors,
               const std::filesystem::path& staging, const FileEntry& entry,
               const PatchOffer& offer, ProgressState& progress, std::uint64_t& counted,
               const DownloadOptions& options, const std::stop_token& stop)
{
    const std::filesystem::path part =
        staging / fmt::format("{}-{}.zst.part", offer.from, entry.sha256);
    const std::filesystem::path ok = with_last_extension(staging / part_file_name(entry), "ok");
    std::optional<UpdateError> last;
    // One attempt on each mirror and no pauses: the whole object is always there to
    // fall back on, so a patch that does not come at once is not worth waiting for.
    for (const std::string& mirror : mirrors) {
        if (stop.stop_requested()) {
            break;
        }
        progress.done_bytes.fetch_sub(counted);
        counted = 0;
        std::uint64_t existing = 0;
        if (auto info = platform::file_info(part); info && info->regular) {
            existing = info->size;
        }
        if (existing > offer.size) {
            if (auto removed = platform::remove_file(part); !removed) {
                return io_failure(removed.error());
            }
            existing = 0;
        }
        if (existing == offer.size) {
            progress.done_bytes.fetch_add(existing);
            counted += existing;
        } else if (auto received =
                       receive_part(client, patch_url(mirror, offer.from, entry.sha256), part,
                                    offer.size, existing, progress, counted, options, stop);
                   !received) {
            last = std::move(received.error());
            continue;
        }
        return finish_patch(part, offer.old_file, ok, entry);
    }
    if (!last) {
        last = UpdateError::network("cancelled");
    }
    return tl::unexpected(std::move(*last));
}

} // namespace orvane
