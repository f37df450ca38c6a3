#include "update/transfer.hpp"

#include "base/crypto.hpp"
#include "base/http.hpp"
#include "base/rate_limit.hpp"
#include "platform/fs.hpp"
#include "update/manifest_rules.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace orvane {
namespace {

/// Sleeps for `duration` unless `stop` is requested first; false when stopped.
bool pause(std::chrono::milliseconds duration, const std::stop_token& stop)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

/// One attempt at receiving an object into its part file.
class Transfer {
public:
    Transfer(const FileEntry& entry, const std::filesystem::path& part, ProgressState& progress,
             std::uint64_t& counted)
        : m_entry(entry), m_part(part), m_progress(progress), m_counted(counted),
          m_length(transfer_length(entry))
    {
    }

    /// The SHA-256 of the whole part file after a successful `run` of a plain object,
    /// taken as the bytes were written; nothing when it could not be followed (then
    /// the file is read back to verify it).
    [[nodiscard]] std::optional<std::string> content_sha256()
    {
        if (!m_digest) {
            return std::nullopt;
        }
        return m_digest->finish_hex();
    }

    /// Receives the object from `url`, continuing after `existing` bytes of the part
    /// file when the server agrees.
    Result<void> run(const http::Client& client, const std::string& url, std::uint64_t existing,
                     const DownloadOptions& options, const std::stop_token& stop)
    {
        http::Options request;
        request.range_from = existing;
        request.stall = options.stall;
        request.stall_floor = options.stall_floor;
        request.stop = stop;
        request.limiter = options.limiter;
        auto head = client.stream(
            url, request, [&](const http::Head& h) { return on_head(h, existing); },
            [&](std::string_view chunk) { return on_chunk(chunk); });
        if (m_failure) {
            return tl::unexpected(std::move(*m_failure));
        }
        if (!head) {
            if (head.error().kind == http::Failure::stalled) {
                return tl::unexpected(UpdateError::network("stalled"));
            }
            return tl::unexpected(UpdateError::network(head.error().text));
        }
        if (!m_file) {
            // The body ended without a head that opened the file (no body at all).
            return tl::unexpected(UpdateError::network(fmt_short_read(0)));
        }
        // A plain object's part file becomes the installed file by rename: it starts on
        // its way to the device now, from the writer's own handle (on Windows: flushed
        // here, since nothing opens the file for writing again). A compressed object's
        // or a patch's part file is read once more and removed; writing it out would
        // cost the disk for nothing, and its removal would then wait for that write.
        if (!m_entry.gz) {
            m_file->start_write_back();
        }
        auto closed = m_file->close();
        if (!closed) {
            return io_failure_at(closed.error(), m_part.string());
        }
        if (m_received != m_length) {
            return tl::unexpected(UpdateError::network(fmt_short_read(m_received)));
        }
        return {};
    }

private:
    std::string fmt_short_read(std::uint64_t received) const
    {
        return "short read " + std::to_string(received) + "/" + std::to_string(m_length);
    }

    bool on_head(const http::Head& head, std::uint64_t existing)
    {
        if (head.status < 200 || head.status > 299) {
            m_failure = UpdateError::network(http::status_text(head.status));
            return false;
        }
        const bool resumed = head.status == 206;
        if (!resumed) {
            existing = 0;
        }
        if (!m_entry.gz) {
            // A plain object is hashed as it is written, so that verifying it need not
            // read it back; a resumed one starts with the bytes already in the file.
            m_digest.emplace();
            if (existing > 0 && !hash_prefix(existing)) {
                m_digest.reset();
            }
        }
        auto file = platform::File::open(m_part,
                                         resumed ? platform::File::Mode::write_append
                                                 : platform::File::Mode::write_truncate,
                                         platform::File::Links::refuse);
        if (!file) {
            m_failure = io_error_at(file.error(), m_part.string());
            return false;
        }
        m_file.emplace(std::move(*file));
        count(existing);
        m_received = existing;
        return true;
    }

    bool on_chunk(std::string_view chunk)
    {
        m_received += chunk.size();
        if (m_received > m_length) {
            m_file.reset();
            (void)platform::remove_file(m_part);
            m_failure = UpdateError::corrupt("longer than expected");
            return false;
        }
        if (auto written = m_file->write_all(chunk); !written) {
            m_failure = io_error_at(written.error(), m_part.string());
            return false;
        }
        if (m_digest) {
            m_digest->update(chunk.data(), chunk.size());
        }
        count(chunk.size());
        return true;
    }

    /// Feeds the first `length` bytes of the part file to the digest; false when they
    /// cannot all be read.
    bool hash_prefix(std::uint64_t length)
    {
        auto file =
            platform::File::open(m_part, platform::File::Mode::read, platform::File::Links::refuse);
        if (!file) {
            return false;
        }
        constexpr std::size_t kBlock = 1024 * 1024;
        const auto block_size =
            static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, length));
        const std::unique_ptr<std::byte[]> block(new std::byte[block_size]);
        while (length > 0) {
            auto n = file->read(
                std::span<std::byte>(block.get(), std::min<std::uint64_t>(block_size, length)));
            if (!n || *n == 0) {
                return false;
            }
            m_digest->update(block.get(), *n);
            length -= *n;
        }
        return true;
    }

    void count(std::uint64_t bytes)
    {
        m_progress.done_bytes.fetch_add(bytes);
        m_counted += bytes;
    }

    const FileEntry& m_entry;
    const std::filesystem::path& m_part;
    ProgressState& m_progress;
    std::uint64_t& m_counted;
    const std::uint64_t m_length;
    std::optional<platform::File> m_file;
    std::uint64_t m_received = 0;
    std::optional<UpdateError> m_failure;
    std::optional<crypto::Sha256> m_digest;
};

} // namespace

Result<void> receive_part(const http::Client& client, const std::string& url,
                          const std::filesystem::path& part, std::uint64_t length,
                          std::uint64_t existing, ProgressState& progress, std::uint64_t& counted,
                          const DownloadOptions& options, const std::stop_token& stop)
{
    // Described as a compressed object of this length, so that nothing hashes it on
    // the way: its content is checked where it is used.
    FileEntry bytes;
    bytes.size = length;
    bytes.gz = length;
    Transfer transfer(bytes, part, progress, counted);
    return transfer.run(client, url, existing, options, stop);
}

std::filesystem::path staging_dir(const std::filesystem::path& game_dir)
{
    return game_dir / kStateDir / "tmp";
}

Result<std::filesystem::path> download_object(const http::Client& client,
                                              const std::vector<std::string>& mirrors,
                                              const std::filesystem::path& staging, const FileEntry& entry,
                                              ProgressState& progress, const DownloadOptions& options,
                                              std::stop_token stop)
{
    if (mirrors.empty()) {
        return tl::unexpected(UpdateError::offline("no update mirror is configured"));
    }
    const std::filesystem::path part = staging / part_file_name(entry);
    const std::uint64_t length = transfer_length(entry);
    std::size_t budget = std::max<std::size_t>(2 * mirrors.size(), 3);
    std::uint64_t counted = 0; // bytes this object has added to done_bytes
    std::optional<UpdateError> last;

    for (std::size_t attempt = 0; attempt < budget; ++attempt) {
        if (attempt > 0 && !pause(options.retry_pause * static_cast<int>(attempt), stop)) {
            break;
        }
        if (stop.stop_requested()) {
            break;
        }
        progress.done_bytes.fetch_sub(counted);
        counted = 0;
        const std::string url = object_url(mirrors[attempt % mirrors.size()], entry);

        std::uint64_t existing = 0;
        if (auto info = platform::file_info(part); info && info->regular) {
            existing = info->size;
        }
        if (existing > length) {
            if (auto removed = platform::remove_file(part); !removed) {
                last = io_error_at(removed.error(), part.string());
                continue;
            }
            existing = 0;
        }

        if (existing == length) {
            // An empty file's object is empty: there is nothing to receive, but
            // verification still wants a part file to read.
            if (length == 0 && !platform::file_info(part)) {
                if (auto created = platform::write_file(part, {}); !created) {
                    last = io_error_at(created.error(), part.string());
                    continue;
                }
            }
            progress.done_bytes.fetch_add(existing);
            counted += existing;
        }
        std::optional<std::string> received_sha256;
        if (existing != length) {
            const std::uint64_t pauses = options.limiter != nullptr ? options.limiter->pauses() : 0;
            Transfer transfer(entry, part, progress, counted);
            if (auto received = transfer.run(client, url, existing, options, stop); !received) {
                last = std::move(received.error());
                // A mirror may close a connection the player's pause held still: that
                // attempt is not held against the mirrors.
                if (options.limiter != nullptr && options.limiter->pauses() != pauses) {
                    ++budget;
                }
                continue;
            }
            received_sha256 = transfer.content_sha256();
        }

        Result<std::filesystem::path> ok = tl::unexpected(UpdateError::invalid("verification did not run"));
        try {
            ok = received_sha256 ? finish_received(part, entry, *received_sha256)
                                 : finish_object(part, entry);
        } catch (const std::exception& e) {
            return tl::unexpected(UpdateError::invalid(e.what()));
        }
        if (ok) {
            return ok;
        }
        (void)platform::remove_file(part);
        last = std::move(ok.error());
    }
    if (!last) {
        last = UpdateError::network("cancelled");
    }
    return tl::unexpected(std::move(*last));
}

} // namespace orvane
