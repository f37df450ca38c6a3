#pragma once

#include "base/crypto.hpp"
#include "base/gzip.hpp"
#include "failure.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvane::publish {

namespace fs = std::filesystem;

/// What the manifest promises about one object.
struct ObjectPromise {
    std::string sha256;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> gz;
};

/// Checks an object's bytes as they arrive against its manifest entry, the way the
/// launcher will: the transfer length, then (through gzip when compressed) the content's
/// size and SHA-256. Nothing past the promised sizes is ever decompressed.
class ObjectVerifier {
public:
    explicit ObjectVerifier(ObjectPromise promise);

    /// Takes the next bytes of the object; false once it is known to be bad, after which
    /// reading further is pointless.
    bool feed(std::span<const std::byte> bytes);
    /// Nothing when the object is exactly right; otherwise what is wrong with it.
    [[nodiscard]] std::optional<std::string> finish();

private:
    void take_content(std::span<const std::byte> content);

    ObjectPromise m_promise;
    std::uint64_t m_expected;
    std::uint64_t m_received = 0;
    std::uint64_t m_content = 0;
    std::optional<gzip::Decoder> m_decoder;
    std::vector<std::byte> m_buffer;
    crypto::Sha256 m_sha;
    std::optional<std::string> m_problem;
};

/// SHA-256 and length of a file, counted from the same read; `read_bytes` counts the
/// bytes read, for progress.
[[nodiscard]] SysResult<std::pair<std::string, std::uint64_t>>
hash_and_size(const fs::path& path, std::atomic<std::uint64_t>& read_bytes);

enum class GzipMode { automatic, always, never };

/// A file's content as it goes into the store.
struct SourceObject {
    std::string sha256;
    std::uint64_t size = 0;
    fs::path source;
};

/// The object store of one mirror folder, written only through a staging folder beside
/// it so that `objects/` never holds a partial file.
class ObjectStore {
public:
    ObjectStore(fs::path mirror, fs::path staging)
        : m_mirror(std::move(mirror)), m_staging(std::move(staging))
    {
    }

    /// What the store holds for one object of a release.
    struct Found {
        /// The object that can serve it: its `gz` value (empty optional inside for an
        /// uncompressed object), or nothing when it has to be written.
        std::optional<std::optional<std::uint64_t>> usable;
        /// A stored object under its name whose content is wrong: its path below the
        /// mirror and what is wrong with it. Such an object is written again.
        std::optional<std::string> damaged;
    };

    /// An object already in the store that can serve `object` under `mode`. A
    /// compressed object whose length the previous manifest recorded (`known_gz`), or a
    /// plain one of the right length, is read back and checked against its SHA-256
    /// unless `trust_length` says its length is enough; a compressed object of unknown
    /// length is always checked. `automatic` takes a compressed object that is at least
    /// 10% smaller, else an uncompressed one: deciding afresh would mean compressing
    /// every incompressible file again on every release.
    [[nodiscard]] Found existing(const SourceObject& object, GzipMode mode,
                                 std::optional<std::uint64_t> known_gz, bool trust_length) const;

    /// Writes `object` into the store and answers its `gz` value. `automatic` keeps the
    /// compressed form when it is at least 10% smaller. The content is hashed again on
    /// the way, so a source file that changed since it was hashed fails here instead of
    /// publishing an object that does not match its name. `read_bytes` counts the
    /// source bytes read, for progress.
    [[nodiscard]] Outcome<std::optional<std::uint64_t>>
    write(const SourceObject& object, GzipMode mode, std::atomic<std::uint64_t>& read_bytes) const;

private:
    [[nodiscard]] fs::path final_path(const SourceObject& object, bool gz) const;
    [[nodiscard]] Outcome<std::optional<std::uint64_t>>
    write_compressed(const SourceObject& object, bool keep_always,
                     std::atomic<std::uint64_t>& read_bytes) const;
    [[nodiscard]] Outcome<void> write_plain(const SourceObject& object,
                                            std::atomic<std::uint64_t>* read_bytes) const;
    [[nodiscard]] Outcome<void> install(const fs::path& staged, const fs::path& target) const;

    fs::path m_mirror;
    fs::path m_staging;
};

/// Whether `compressed` bytes are worth storing instead of `size` plain ones.
[[nodiscard]] constexpr bool worth_compressing(std::uint64_t compressed, std::uint64_t size)
{
    // At least 10% smaller, in integers; the first test keeps the products in range.
    return compressed <= size && compressed * 10 <= size * 9;
}

} // namespace orvane::publish
