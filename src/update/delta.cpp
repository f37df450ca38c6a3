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

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <semaphore>
#include <span>
#include <thread>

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

namespace {

constexpr std::size_t kBlock = 1024 * 1024;

/// Removes a staging file of the patch path when it is there. A file that stays would
/// be taken up again by a later run (a part file resumed, a result placed), so a
/// removal that fails is the answer rather than something to pass over.
Result<void> remove_staged(const std::filesystem::path& path)
{
    if (auto removed = platform::remove_file(path);
        !removed && !platform::is_missing(removed.error().number)) {
        return io_failure_at(removed.error(), path.string());
    }
    return {};
}

/// Removes every staging file the patch path may have made for one object and answers
/// `error`, or the first removal that failed in its place.
tl::unexpected<UpdateError> clean_up(std::initializer_list<const std::filesystem::path*> paths,
                                     UpdateError error)
{
    std::optional<UpdateError> stuck;
    for (const std::filesystem::path* path : paths) {
        if (auto removed = remove_staged(*path); !removed && !stuck) {
            stuck = std::move(removed.error());
        }
    }
    return tl::unexpected(stuck ? std::move(*stuck) : std::move(error));
}

/// Reads the installed file `installed` with ordinary reads into `copy`, a file made
/// new in the staging folder, and succeeds when what was read is content `from`. The
/// patch is then applied to the copy, never to the installed file: that one may be cut
/// short, rewritten or lose a sector at any moment (another program, a removable
/// drive), and a mapped page that can no longer be read ends the process, where a read
/// only fails. Any failure means the object comes whole; the copy is then gone.
Result<void> copy_base(const std::filesystem::path& installed, const std::filesystem::path& copy,
                       std::string_view from)
{
    auto source = platform::File::open(installed, platform::File::Mode::read);
    if (!source) {
        return io_failure_at(source.error(), installed.string());
    }
    if (auto removed = remove_staged(copy); !removed) {
        return tl::unexpected(std::move(removed.error()));
    }
    auto target =
        platform::File::open(copy, platform::File::Mode::create_new, platform::File::Links::refuse);
    if (!target) {
        return io_failure_at(target.error(), copy.string());
    }
    // One pass through a buffer that stays in the cache: each block is hashed and
    // written on while it is there. Written, not stored through a mapping: the copy's
    // pages then come as the file cache's ordinary writes make them, where a writable
    // mapping would fault each one in (and read it from the disk first) before it could
    // be filled. Nothing asks for the copy to reach the disk: it is usually gone again
    // before the system would write it out.
    const std::unique_ptr<std::byte[]> block(new std::byte[kBlock]);
    crypto::Sha256 digest;
    for (;;) {
        auto n = source->read(std::span<std::byte>(block.get(), kBlock));
        if (!n) {
            (void)target->close();
            return clean_up({&copy}, io_error_at(n.error(), installed.string()));
        }
        if (*n == 0) {
            break;
        }
        digest.update(block.get(), *n);
        if (auto written = target->write_all(std::span<const std::byte>(block.get(), *n)); !written) {
            (void)target->close();
            return clean_up({&copy}, io_error_at(written.error(), copy.string()));
        }
    }
    if (auto closed = target->close(); !closed) {
        return clean_up({&copy}, io_error_at(closed.error(), copy.string()));
    }
    if (digest.finish_hex() != from) {
        return clean_up({&copy}, UpdateError::corrupt(fmt::format(
                                     "{}: not the content the patch starts from",
                                     installed.string())));
    }
    return {};
}

/// Patches applied at once in the process. Applying one maps its base and its result
/// whole, so this bounds the memory they hold; the work itself is the processor's, so
/// more at once than there are cores would finish none of them sooner.
std::counting_semaphore<>& apply_slots()
{
    static std::counting_semaphore<> slots(
        std::max<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(std::thread::hardware_concurrency())));
    return slots;
}

/// One of those, held for the guard's lifetime.
struct ApplySlot {
    ApplySlot() { apply_slots().acquire(); }
    ~ApplySlot() { apply_slots().release(); }
    ApplySlot(const ApplySlot&) = delete;
    ApplySlot& operator=(const ApplySlot&) = delete;
};

/// Applies the complete patch `part` to the confirmed copy `base_copy` of its base into
/// `ok` (made new, never through a link), never producing more than the entry's size,
/// and answers `ok` when size and SHA-256 match the entry. Every mapping is closed
/// before a file is removed (Windows refuses to delete a mapped file). The part file is
/// removed either way, the ok file on failure.
Result<std::filesystem::path> finish_patch(const std::filesystem::path& part,
                                           const std::filesystem::path& base_copy,
                                           const std::filesystem::path& ok, const FileEntry& entry)
{
    std::optional<UpdateError> problem;
    {
        const ApplySlot slot;
        // Mapped to be read only: the copy's pages are in the file cache already.
        auto base = platform::MappedFile::open_read(base_copy);
        if (!base) {
            return clean_up({&part}, io_error_at(base.error(), base_copy.string()));
        }
        auto patch = platform::MappedFile::open_read(part);
        if (!patch) {
            (void)base->close();
            return clean_up({&part}, io_error_at(patch.error(), part.string()));
        }
        auto out = platform::MappedFile::create(ok, entry.size);
        if (!out) {
            (void)patch->close();
            (void)base->close();
            return clean_up({&ok, &part}, io_error_at(out.error(), ok.string()));
        }
        const auto refuse = [&](std::string why) {
            problem = UpdateError::corrupt(fmt::format("{}: {}", entry.path, why));
        };
        if (auto produced = zstd::apply_patch(base->bytes(), patch->bytes(), out->writable());
            !produced) {
            refuse(produced.error());
        } else if (*produced != entry.size) {
            refuse("the patch produced another size");
        } else {
            crypto::Sha256 digest;
            digest.update(out->bytes().data(), out->bytes().size());
            if (digest.finish_hex() != entry.sha256) {
                refuse("the patch produced other content");
            }
        }
        (void)patch->close();
        (void)base->close();
        if (!problem) {
            // Like a downloaded object's: the data starts on its way to the device now
            // and the download phase waits for it, with the other placed files, before
            // the state records the file as installed.
            out->start_write_back();
        }
        if (auto closed = out->close(); !closed && !problem) {
            problem = io_error_at(closed.error(), ok.string());
        }
    }
    if (problem) {
        return clean_up({&ok, &part}, std::move(*problem));
    }
    if (auto removed = remove_staged(part); !removed) {
        return clean_up({&ok}, std::move(removed.error()));
    }
    return ok;
}

Result<std::filesystem::path>
try_patch(const http::Client& client, const std::vector<std::string>& mirrors,
          const FileEntry& entry, const PatchOffer& offer,
          ProgressState& progress, std::uint64_t& counted, const DownloadOptions& options,
          const std::stop_token& stop, const std::filesystem::path& part,
          const std::filesystem::path& base_copy, const std::filesystem::path& ok)
{
    // The installed file is confirmed, and copied, before anything is requested: a file
    // that is not the patch's base costs no patch download.
    auto base = copy_base(offer.old_file, base_copy, offer.from);
    if (!base) {
        return clean_up({&part}, std::move(base.error()));
    }
    std::optional<UpdateError> last;
    std::optional<Result<std::filesystem::path>> finished;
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
            if (auto removed = remove_staged(part); !removed) {
                last = std::move(removed.error());
                break;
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
        finished = finish_patch(part, base_copy, ok, entry);
        break;
    }
    if (!finished) {
        // A part file that did not come whole stays for a later run only while the
        // installed file stays the patch's base; the next run confirms that again.
        if (!last) {
            last = UpdateError::network("cancelled");
        }
        return clean_up({&base_copy}, std::move(*last));
    }
    if (auto removed = remove_staged(base_copy); !removed) {
        return clean_up({&ok}, std::move(removed.error()));
    }
    return std::move(*finished);
}

} // namespace

Result<std::filesystem::path>
download_patch(const http::Client& client, const std::vector<std::string>& mirrors,
               const std::filesystem::path& staging, const FileEntry& entry,
               const PatchOffer& offer, ProgressState& progress, std::uint64_t& counted,
               const DownloadOptions& options, const std::stop_token& stop)
{
    const std::filesystem::path part =
        staging / fmt::format("{}-{}.zst.part", offer.from, entry.sha256);
    const std::filesystem::path base_copy =
        staging / fmt::format("{}-{}.base", offer.from, entry.sha256);
    const std::filesystem::path ok = with_last_extension(staging / part_file_name(entry), "ok");
    try {
        return try_patch(client, mirrors, entry, offer, progress, counted, options, stop,
                         part, base_copy, ok);
    } catch (const std::exception& e) {
        // A patch is only ever a saving: whatever goes wrong on its way (memory, the
        // file system) means the whole object, as every other failure of a patch does.
        // The mappings are closed by now, so the files can go.
        return clean_up({&ok, &part, &base_copy}, UpdateError::invalid(e.what()));
    }
}

} // namespace orvane
