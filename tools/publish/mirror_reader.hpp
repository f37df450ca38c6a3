#pragma once

#include "s3_config.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace orvane::publish {

/// Why a mirror could not deliver a file.
struct ReadProblem {
    enum class Kind { missing, failed };
    Kind kind;
    /// For the operator: "HTTP 500 Internal Server Error", "Permission denied".
    std::string text;
};

/// Receives an object's bytes in order; returning false stops the transfer early.
using ChunkSink = std::function<bool(std::span<const std::byte>)>;

/// Where `check` reads a mirror from: a folder before upload, or the mirror's base URL
/// afterwards. Implementations are used from several threads at once.
class MirrorReader {
public:
    virtual ~MirrorReader() = default;

    /// The whole envelope at `name` ("manifest.json", "manifest.next.json"); a body over
    /// `max_size` bytes fails.
    [[nodiscard]] virtual tl::expected<std::string, ReadProblem> manifest(std::string_view name,
                                                                          std::size_t max_size) = 0;

    /// Streams the file at `relative` ("objects/ab/abcd….gz") into `sink`.
    [[nodiscard]] virtual tl::expected<void, ReadProblem> object(std::string_view relative,
                                                                 const ChunkSink& sink) = 0;

    /// How many objects are worth reading at once.
    [[nodiscard]] virtual unsigned parallelism() const = 0;
};

/// A reader for `where`: an http:// or https:// base URL, an S3 destination as push
/// takes it (s3://BUCKET[/PREFIX], read with credentials), or a folder.
[[nodiscard]] tl::expected<std::unique_ptr<MirrorReader>, std::string>
open_mirror(std::string_view where, const s3::AccessOptions& access = {});

} // namespace orvane::publish
