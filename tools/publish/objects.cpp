/*
 * Checks objects already in a mirror's store and writes those that cannot be reused.
 * `ObjectStore::existing` runs a stored file through an `ObjectVerifier`, which takes bytes by
 * `feed` and gives its verdict in `finish`. `ObjectStore::write` sends the source through
 * `stage_source` into the staging folder, and `install` then renames the result to its final name.
 * Files are read in fixed blocks through one buffer, so the buffer does not grow with the file.
 * Staged names come from the content's hash, so writes running at once through one staging folder
 * need different hashes.
 */
#include "objects.hpp"

#include "layout.hpp"
#include "platform/fs.hpp"

#include <fmt/format.h>
#include <memory>

namespace orvane::publish {
namespace {

// Also the amount of compressed output `write_compressed` gathers before it writes to disk.
constexpr std::size_t kReadBlock = 1 << 20;
constexpr std::size_t kInflateBlock = std::size_t{256} * 1024;

using platform::File;

/// Feeds a whole file through `verifier`: what is wrong with it, or nothing.
std::optional<std::string> check_file(const fs::path& path, ObjectVerifier& verifier)
{
    // An open or read failure comes back as a problem text like a bad hash does, so `existing`
    // reports an unreadable object as damaged.
    auto file = File::open(path, File::Mode::read);
    if (!file) {
        return "cannot be read: " + platform::error_text(file.error().number);
    }
    const std::unique_ptr<std::byte[]> buffer(new std::byte[kReadBlock]);
    for (;;) {
        auto n = file->read(std::span<std::byte>(buffer.get(), kReadBlock));
        if (!n) {
            return "cannot be read: " + platform::error_text(n.error().number);
        }
        // The end of the file and a refusal by `feed` both end in `finish`, which repeats a
        // problem already recorded or makes the closing checks.
        if (*n == 0 || !verifier.feed(std::span<const std::byte>(buffer.get(), *n))) {
            return verifier.finish();
        }
    }
}

std::string changed_while_publishing(const fs::path& source)
{
    return fmt::format("{} changed while it was being published; run the release again",
                       source.string());
}

/// The one way an object reaches the staging folder: its source read block by block,
/// counted into `read_bytes` (when given) and hashed, each block handed to `put`, which
/// writes it in the object's form and answers false to give up (the staged file then
/// goes); then `finish` writes what `put` still holds. Whether the staged file is whole;
/// a source that no longer matches the hash it was published under fails and leaves
/// nothing staged.
template <class Put, class Finish>
Outcome<bool> stage_source(const SourceObject& object, const fs::path& staged,
                           std::atomic<std::uint64_t>* read_bytes, Put& put, Finish& finish)
{
    // Opened before the staged file, so a source that cannot be opened leaves nothing behind in
    // the staging folder.
    auto source = File::open(object.source, File::Mode::read);
    if (!source) {
        return fail_io("read", object.source, source.error());
    }
    auto out = File::open(staged, File::Mode::write_truncate);
    if (!out) {
        return fail_io("write", staged, out.error());
    }
    const std::unique_ptr<std::byte[]> buffer(new std::byte[kReadBlock]);
    crypto::Sha256 sha;
    std::uint64_t size = 0;
    for (;;) {
        auto n = source->read(std::span<std::byte>(buffer.get(), kReadBlock));
        if (!n) {
            return fail_io("read", object.source, n.error());
        }
        if (*n == 0) {
            break;
        }
        size += *n;
        if (read_bytes != nullptr) {
            *read_bytes += *n;
        }
        // The hash covers the source bytes, not what `put` writes, so the comparison at the end
        // serves the plain and the compressed form alike.
        sha.update(buffer.get(), *n);
        auto keep_going = put(*out, std::span<const std::byte>(buffer.get(), *n));
        if (!keep_going) {
            return tl::unexpected(keep_going.error());
        }
        if (!*keep_going) {
            (void)out->close();
            (void)platform::remove_file(staged);
            // Giving up is an answer, not a failure. The size and hash were not compared here; the
            // plain write that follows reads the whole source again and compares them.
            return false;
        }
    }
    // Must come before the close: a compressing `put` may still hold output that belongs in the
    // file.
    if (auto done = finish(*out); !done) {
        return tl::unexpected(done.error());
    }
    // A write error may only surface at the close, so it is checked before the caller may rename
    // the file into the store.
    if (auto closed = out->close(); !closed) {
        return fail_io("write", staged, closed.error());
    }
    // A file published as 1000 bytes that grew to 1200 while being read already fails on the size;
    // one changed at equal length fails on the hash.
    if (size != object.size || sha.finish_hex() != object.sha256) {
        (void)platform::remove_file(staged);
        return fail(changed_while_publishing(object.source));
    }
    return true;
}

} // namespace

// `m_expected` is the transfer length: with size 1000 and `gz` 400 it is 400, without `gz` it is
// 1000. It reads `m_promise`, not the moved-from parameter, and relies on `m_promise` being
// declared first.
ObjectVerifier::ObjectVerifier(ObjectPromise promise)
    : m_promise(std::move(promise)), m_expected(m_promise.gz ? *m_promise.gz : m_promise.size)
{
    if (m_promise.gz) {
        m_decoder.emplace(m_promise.size);
        m_buffer.resize(kInflateBlock);
    }
}

bool ObjectVerifier::feed(std::span<const std::byte> bytes)
{
    // The first problem sticks: later blocks are refused, and `finish` reports that one.
    if (m_problem) {
        return false;
    }
    m_received += bytes.size();
    // Tested before the block is used, so no part of an overlong block is decoded or hashed. With
    // 400 expected and 390 received, a block of 20 is refused whole.
    if (m_received > m_expected) {
        m_problem = fmt::format("longer than the {} bytes expected", m_expected);
        return false;
    }
    if (!m_decoder) {
        take_content(bytes);
        return true;
    }
    for (;;) {
        auto step = m_decoder->decode(bytes, m_buffer);
        if (!step) {
            const gzip::Error& error = step.error();
            m_problem =
                error.kind == gzip::Error::Kind::too_long
                    ? fmt::format("decompresses to more than the {} bytes expected", m_promise.size)
                    : "damaged gzip stream: " + error.text;
            return false;
        }
        take_content(std::span<const std::byte>(m_buffer.data(), step->produced));
        bytes = bytes.subspan(step->consumed);
        // Used-up input alone does not end the loop: a completely filled buffer may mean that the
        // decoder has more output waiting, so it is called again with empty input until it leaves
        // room.
        if (bytes.empty() && step->produced < m_buffer.size()) {
            break;
        }
    }
    return true;
}

void ObjectVerifier::take_content(std::span<const std::byte> content)
{
    // Only compared for compressed objects; for a plain one `m_received` is the same number.
    m_content += content.size();
    m_sha.update(content.data(), content.size());
}

std::optional<std::string> ObjectVerifier::finish()
{
    if (m_problem) {
        return m_problem;
    }
    // Only a short transfer can differ here, since `feed` has already recorded a long one as a
    // problem.
    if (m_received != m_expected) {
        return fmt::format("{} bytes, expected {}", m_received, m_expected);
    }
    if (m_decoder) {
        if (auto end = m_decoder->finish(); !end) {
            return "damaged gzip stream: " + end.error().text;
        }
        // Catches content that is too short; the decoder was given the promised size as its limit
        // and reports anything longer during `feed`.
        if (m_content != m_promise.size) {
            return fmt::format("decompresses to {} bytes, expected {}", m_content, m_promise.size);
        }
    }
    // An empty plain file gets here without any `feed`, and its promise is compared with the hash
    // of no bytes.
    if (m_sha.finish_hex() != m_promise.sha256) {
        return std::string("content does not match its SHA-256");
    }
    return std::nullopt;
}

SysResult<std::pair<std::string, std::uint64_t>>
hash_and_size(const fs::path& path, std::atomic<std::uint64_t>& read_bytes)
{
    auto file = platform::File::open(path, platform::File::Mode::read);
    if (!file) {
        return tl::unexpected(file.error());
    }
    const std::unique_ptr<std::byte[]> buffer(new std::byte[kReadBlock]);
    crypto::Sha256 sha;
    std::uint64_t size = 0;
    for (;;) {
        auto n = file->read(std::span<std::byte>(buffer.get(), kReadBlock));
        if (!n) {
            return tl::unexpected(n.error());
        }
        if (*n == 0) {
            break;
        }
        size += *n;
        // Added block by block, so a read that fails midway leaves the earlier blocks in the
        // count.
        read_bytes += *n;
        sha.update(buffer.get(), *n);
    }
    return std::pair(sha.finish_hex(), size);
}

fs::path ObjectStore::final_path(const SourceObject& object, bool gz) const
{
    // The name depends on the hash and the form alone: sources with equal content share one
    // object, and both forms of it can be in the store together.
    return m_mirror / object_path(object.sha256, gz);
}

ObjectStore::Found ObjectStore::existing(const SourceObject& object, GzipMode mode,
                                         std::optional<std::uint64_t> known_gz,
                                         bool trust_length) const
{
    // Both members start empty, which is the answer for an object that is not there and has to be
    // written.
    Found found;
    const auto damaged = [&](bool gz, const std::string& problem) {
        found.damaged = fmt::format("{} is damaged ({})", object_path(object.sha256, gz), problem);
    };
    if (mode != GzipMode::never) {
        const fs::path gz_path = final_path(object, true);
        // Under `automatic` a compressed object only counts when it meets the same 10%
        // bar a fresh one must, so the store's history does not change the decision.
        if (auto info = platform::file_info(gz_path);
            info && info->regular &&
            (mode == GzipMode::always || worth_compressing(info->size, object.size))) {
            // All three conditions are needed to skip the read. If 400 was recorded and the file
            // has 410 bytes, it is checked in full, and when it passes 410 becomes its `gz` value.
            if (known_gz && *known_gz == info->size && trust_length) {
                found.usable = std::optional<std::uint64_t>(info->size);
                return found;
            }
            // The transfer length promised here is the file's own, so the real test is the
            // decompressed size and the hash.
            ObjectVerifier verifier({object.sha256, object.size, info->size});
            auto problem = check_file(gz_path, verifier);
            if (!problem) {
                found.usable = std::optional<std::uint64_t>(info->size);
                return found;
            }
            damaged(true, *problem);
            // A damaged compressed object ends the search: even under `automatic` the plain form
            // is not looked at.
            return found;
        }
    }
    if (mode != GzipMode::always) {
        const fs::path plain_path = final_path(object, false);
        // A plain file of another length is passed over without being reported as damaged.
        if (auto info = platform::file_info(plain_path);
            info && info->regular && info->size == object.size) {
            if (trust_length) {
                // The outer optional is filled and the inner one empty: usable, with no `gz`
                // value. Assigning `std::nullopt` would empty the outer one and mean that nothing
                // was found.
                found.usable = std::optional<std::uint64_t>();
                return found;
            }
            ObjectVerifier verifier({object.sha256, object.size, std::nullopt});
            if (auto problem = check_file(plain_path, verifier)) {
                damaged(false, *problem);
            } else {
                found.usable = std::optional<std::uint64_t>();
            }
        }
    }
    return found;
}

Outcome<std::optional<std::uint64_t>>
ObjectStore::write(const SourceObject& object, GzipMode mode,
                   std::atomic<std::uint64_t>& read_bytes) const
{
    if (mode == GzipMode::never) {
        if (auto plain = write_plain(object, &read_bytes); !plain) {
            return tl::unexpected(plain.error());
        }
        return std::optional<std::uint64_t>();
    }
    auto compressed = write_compressed(object, mode == GzipMode::always, read_bytes);
    // Passes on an error or a compressed length. Only a success with an empty value goes on to the
    // plain form, and under `always` that does not occur.
    if (!compressed || *compressed) {
        return compressed;
    }
    // Not worth it: store the file as it is. Its bytes were counted once already.
    if (auto plain = write_plain(object, nullptr); !plain) {
        return tl::unexpected(plain.error());
    }
    return std::optional<std::uint64_t>();
}

Outcome<std::optional<std::uint64_t>>
ObjectStore::write_compressed(const SourceObject& object, bool keep_always,
                              std::atomic<std::uint64_t>& read_bytes) const
{
    const fs::path staged = m_staging / (object.sha256 + ".gz");
    gzip::Encoder encoder;
    std::string packed;
    std::uint64_t written = 0;
    auto flush = [&](File& out) -> Outcome<void> {
        if (auto ok = out.write_all(packed); !ok) {
            return fail_io("write", staged, ok.error());
        }
        // `written` counts what is in the file and `packed` holds what is not yet there; together
        // they are the compressed length so far.
        written += packed.size();
        packed.clear();
        return {};
    };
    const auto put = [&](File& out, std::span<const std::byte> block) -> Outcome<bool> {
        encoder.write(block, packed);
        if (packed.size() >= kReadBlock) {
            if (auto ok = flush(out); !ok) {
                return tl::unexpected(ok.error());
            }
        }
        // Compressed output never shrinks, so once it is past 90% of the file the
        // answer is known and the rest of the work can be skipped.
        return keep_always || worth_compressing(written + packed.size(), object.size);
    };
    const auto finish = [&](File& out) {
        encoder.finish(packed);
        return flush(out);
    };
    auto staged_whole = stage_source(object, staged, &read_bytes, put, finish);
    if (!staged_whole) {
        return tl::unexpected(staged_whole.error());
    }
    if (!*staged_whole) {
        return std::optional<std::uint64_t>();
    }
    // `put` last tested before the encoder's closing output was added. For a 1000-byte source, 899
    // bytes pass there, but 8 more make 907, over the limit of 900. An empty source never reaches
    // `put`, so this is its only test.
    if (!keep_always && !worth_compressing(written, object.size)) {
        (void)platform::remove_file(staged);
        return std::optional<std::uint64_t>();
    }
    if (auto installed = install(staged, final_path(object, true)); !installed) {
        return tl::unexpected(installed.error());
    }
    return std::optional<std::uint64_t>(written);
}

Outcome<void> ObjectStore::write_plain(const SourceObject& object,
                                       std::atomic<std::uint64_t>* read_bytes) const
{
    const fs::path staged = m_staging / object.sha256;
    const auto put = [&](File& out, std::span<const std::byte> block) -> Outcome<bool> {
        if (auto ok = out.write_all(block); !ok) {
            return fail_io("write", staged, ok.error());
        }
        return true;
    };
    const auto finish = [](File&) -> Outcome<void> { return {}; };
    // This `put` never gives up, so a success always means a whole file and the bool needs no
    // look.
    if (auto staged_whole = stage_source(object, staged, read_bytes, put, finish); !staged_whole) {
        return tl::unexpected(staged_whole.error());
    }
    return install(staged, final_path(object, false));
}

Outcome<void> ObjectStore::install(const fs::path& staged, const fs::path& target) const
{
    if (auto made = platform::create_dirs(target.parent_path()); !made) {
        return fail_io("create", target.parent_path(), made.error());
    }
    // Replaces a file already under that name, which is how a damaged object gives way to its new
    // copy. The staged file must be closed and checked by then.
    if (auto moved = platform::rename_replace(staged, target); !moved) {
        return fail_io("move an object into", target, moved.error());
    }
    return {};
}

} // namespace orvane::publish
