/*
 * Reads manifests and objects from a mirror, whether it is a local folder, an HTTP address or an
 * S3 bucket. open_mirror picks the reader from the form of the address, and callers then work
 * through the MirrorReader interface alone. A manifest is returned whole under a size limit, while
 * an object is passed to a sink chunk by chunk. Each reader translates its own errors into a
 * ReadProblem, which keeps a missing file apart from other failures.
 */
#include "mirror_reader.hpp"

#include "base/http.hpp"
#include "parallel.hpp"
#include "platform/fs.hpp"
#include "s3_client.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;

// 1 << 20 is 1048576 bytes, the most a folder read hands to the sink at once.
constexpr std::size_t kReadBlock = 1 << 20;

// An error number of 0 means there is no system error to look up, so the error's own message is
// used instead.
ReadProblem problem_of(const SysError& error)
{
    if (platform::is_missing(error.number)) {
        return {ReadProblem::Kind::missing, "missing"};
    }
    return {ReadProblem::Kind::failed,
            error.number != 0 ? platform::error_text(error.number) : error.message};
}

/// A mirror folder as `release` writes it.
class FolderReader final : public MirrorReader {
public:
    explicit FolderReader(fs::path root) : m_root(std::move(root)) {}

    tl::expected<std::string, ReadProblem> manifest(std::string_view name, std::size_t max_size) override
    {
        const fs::path path = m_root / fs::path(name);
        auto info = platform::file_info(path);
        if (!info) {
            return tl::unexpected(problem_of(info.error()));
        }
        if (!info->regular) {
            return tl::unexpected(ReadProblem{ReadProblem::Kind::failed, "not a file"});
        }
        // Checked before reading, so an oversized file is never loaded into memory. A file of
        // exactly max_size bytes is accepted.
        if (info->size > max_size) {
            return tl::unexpected(
                ReadProblem{ReadProblem::Kind::failed, "larger than the launcher accepts"});
        }
        auto bytes = platform::read_file(path);
        if (!bytes) {
            return tl::unexpected(problem_of(bytes.error()));
        }
        return std::move(*bytes);
    }

    tl::expected<void, ReadProblem> object(std::string_view relative,
                                           const ChunkSink& sink) override
    {
        const fs::path path = m_root / fs::path(relative);
        // Only a path known to be something other than a regular file is refused here. If
        // file_info itself fails, the open below reports the reason, including a missing file.
        if (auto info = platform::file_info(path); info && !info->regular) {
            return tl::unexpected(ReadProblem{ReadProblem::Kind::failed, "not a file"});
        }
        auto file = platform::File::open(path, platform::File::Mode::read);
        if (!file) {
            return tl::unexpected(problem_of(file.error()));
        }
        // One heap buffer serves the whole file and is overwritten by the next read, so a sink
        // must use or copy a chunk before it returns.
        const std::unique_ptr<std::byte[]> buffer(new std::byte[kReadBlock]);
        for (;;) {
            auto n = file->read(std::span<std::byte>(buffer.get(), kReadBlock));
            if (!n) {
                return tl::unexpected(problem_of(n.error()));
            }
            // A read of 0 bytes is the end of the file. A sink that returns false also ends in
            // success: stopping early is the caller's choice, not a read problem.
            if (*n == 0 || !sink(std::span<const std::byte>(buffer.get(), *n))) {
                return {};
            }
        }
    }

    unsigned parallelism() const override { return worker_count(); }

private:
    fs::path m_root;
};

/// A mirror as players reach it, through the launcher's own HTTP client: the same
/// trusted roots, proxies and limits.
class HttpReader final : public MirrorReader {
public:
    // The base must come without a trailing slash, because each request adds its own; open_mirror
    // strips them.
    HttpReader(std::shared_ptr<http::Client> client, std::string base)
        : m_client(std::move(client)), m_base(std::move(base))
    {
    }

    tl::expected<std::string, ReadProblem> manifest(std::string_view name, std::size_t max_size) override
    {
        http::Options options;
        options.timeout = std::chrono::seconds(60);
        options.max_body = max_size;
        auto response = m_client->get(m_base + "/" + std::string(name), options);
        if (!response) {
            return tl::unexpected(ReadProblem{ReadProblem::Kind::failed, response.error().text});
        }
        // A server's error page is a response like any other, so the status has to be checked
        // before the body is taken for a manifest.
        if (auto problem = status_problem(response->head.status)) {
            return tl::unexpected(std::move(*problem));
        }
        return std::move(response->body);
    }

    // The transfer can be cut short from two places, the header callback and the sink. The two
    // flags record which one it was, so that the result can be told apart afterwards.
    tl::expected<void, ReadProblem> object(std::string_view relative,
                                           const ChunkSink& sink) override
    {
        http::Options options;
        options.stall = std::chrono::seconds(30);
        std::optional<ReadProblem> refused;
        bool stopped = false;
        auto head = m_client->stream(
            m_base + "/" + std::string(relative), options,
            [&](const http::Head& h) {
                // Returning false on a bad status stops the transfer here, which keeps the body of
                // an error page out of the sink.
                refused = status_problem(h.status);
                return !refused;
            },
            [&](std::string_view chunk) {
                stopped = !sink(std::as_bytes(std::span(chunk.data(), chunk.size())));
                return !stopped;
            });
        // Tested before head, so that the caller gets the status, and with it the missing kind,
        // rather than the text of an aborted transfer.
        if (refused) {
            return tl::unexpected(std::move(*refused));
        }
        // An abort counts as success only if the sink asked for it. Any other failure is reported,
        // even when the sink had already stopped.
        if (!head && !(stopped && head.error().kind == http::Failure::aborted)) {
            return tl::unexpected(ReadProblem{ReadProblem::Kind::failed, head.error().text});
        }
        return {};
    }

    // As many objects at once as the launcher fetches.
    unsigned parallelism() const override { return 6; }

private:
    // Gives nothing for 200 to 299. 404 and 410 count as missing; everything else, such as 403 or
    // 503, is a failure, because it does not show that the file is absent.
    static std::optional<ReadProblem> status_problem(long status)
    {
        if (status >= 200 && status <= 299) {
            return std::nullopt;
        }
        const auto kind =
            status == 404 || status == 410 ? ReadProblem::Kind::missing : ReadProblem::Kind::failed;
        return ReadProblem{kind, kind == ReadProblem::Kind::missing
                                     ? "missing (" + http::status_text(status) + ")"
                                     : http::status_text(status)};
    }

    std::shared_ptr<http::Client> m_client;
    std::string m_base;
};

/// A private bucket read with credentials, the way a CDN in front of it reads it.
class S3Reader final : public MirrorReader {
public:
    explicit S3Reader(std::unique_ptr<s3::Client> client) : m_client(std::move(client)) {}

    tl::expected<std::string, ReadProblem> manifest(std::string_view name, std::size_t max_size) override
    {
        std::string body;
        bool too_large = false;
        // A manifest replaced while it is read (a push finishing meanwhile) is read
        // again whole: its two halves would belong to different releases.
        auto read = m_client->get(
            name,
            [&](std::string_view chunk) {
                // The chunk is appended before the check, so the body can exceed max_size by at
                // most one chunk before the read is stopped.
                body.append(chunk);
                too_large = body.size() > max_size;
                return !too_large;
            },
            [&] { body.clear(); });
        if (!read) {
            return tl::unexpected(problem_of(read.error()));
        }
        if (too_large) {
            return tl::unexpected(
                ReadProblem{ReadProblem::Kind::failed, "larger than the launcher accepts"});
        }
        return body;
    }

    tl::expected<void, ReadProblem> object(std::string_view relative,
                                           const ChunkSink& sink) override
    {
        // No restart callback is given here, unlike in manifest: chunks already handed to the sink
        // cannot be taken back.
        auto read = m_client->get(relative, [&](std::string_view chunk) {
            return sink(std::as_bytes(std::span(chunk.data(), chunk.size())));
        });
        if (!read) {
            return tl::unexpected(problem_of(read.error()));
        }
        return {};
    }

    unsigned parallelism() const override { return 6; }

private:
    // Inside this class the name hides the file-level problem_of, which takes a SysError. Only 404
    // counts as missing here.
    static ReadProblem problem_of(const s3::Error& error)
    {
        if (error.status == 404) {
            return {ReadProblem::Kind::missing, "missing (" + http::status_text(404) + ")"};
        }
        return {ReadProblem::Kind::failed, error.text};
    }

    std::unique_ptr<s3::Client> m_client;
};

} // namespace

tl::expected<std::unique_ptr<MirrorReader>, std::string>
open_mirror(std::string_view where, const s3::AccessOptions& access)
{
    if (where.starts_with("s3:")) {
        auto location = s3::parse_location(where);
        if (!location) {
            return tl::unexpected(location.error());
        }
        auto resolved = s3::resolve_access(*location, access, s3::process_environment());
        if (!resolved) {
            return tl::unexpected(std::string(where) + ": " + resolved.error());
        }
        auto client = s3::Client::create(*location, std::move(*resolved));
        if (!client) {
            return tl::unexpected(client.error());
        }
        return std::make_unique<S3Reader>(std::move(*client));
    }
    if (where.starts_with("http://") || where.starts_with("https://")) {
        std::string base(where);
        while (base.ends_with('/')) {
            base.pop_back();
        }
        http::Config config;
        config.user_agent = "orvane-publish/1.1.0";
        auto client = http::Client::create(config);
        if (!client) {
            return tl::unexpected("cannot start the HTTP client: " + client.error().text);
        }
        return std::make_unique<HttpReader>(std::move(*client), std::move(base));
    }
    // The folder must already exist; a path that cannot be examined gets the same message as one
    // that is a plain file.
    auto info = platform::file_info(platform::path_from_utf8(where));
    if (!info || !info->directory) {
        return tl::unexpected(std::string(where) + " is not a folder or an http(s) URL");
    }
    return std::make_unique<FolderReader>(platform::path_from_utf8(where));
}

} // namespace orvane::publish
