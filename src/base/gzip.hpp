#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

/// Streaming gzip (RFC 1952) on zlib, for objects on the mirrors.
///
/// Decoding is strict: an object is exactly one complete gzip member, so bytes after it,
/// a bad CRC-32 or length trailer, or data that stops inside the member are all refused.
/// (RFC 1952 allows several members in a row; no publisher of ours writes them, and
/// refusing them keeps every reader of an object in agreement about its content.) A cap
/// on the decompressed size stops a small object from expanding without bound, whatever
/// the manifest claims.
namespace orvane::gzip {

/// No cap on the decompressed size.
inline constexpr std::uint64_t kUnlimited = UINT64_MAX;

struct Error {
    enum class Kind : std::uint8_t {
        damaged,   ///< not gzip, data or trailer wrong, or bytes after the member
        truncated, ///< the input ended inside the member, or was empty
        too_long,  ///< the stream decompresses to more than the cap
        source,    ///< the reader's source failed (only from `Reader`)
    };
    Kind kind;
    /// For people and logs, e.g. "invalid block type" or "truncated gzip stream".
    std::string text;
};

/// A push decoder: the caller owns both buffers, which keeps it usable with any source,
/// a file being read or an HTTP body arriving in pieces.
///
///     gzip::Decoder decoder(entry.size);
///     while (have input) {
///         auto step = decoder.decode(input, buffer);    // consumed / produced
///         ...use buffer[0, produced); drop `consumed` bytes of input...
///     }
///     if (auto end = decoder.finish(); !end) { ...truncated... }
class Decoder {
public:
    /// `max_output` is the most the whole stream may decompress to. The decoder never
    /// hands out more than that; once a stream proves longer, `decode` fails with
    /// `too_long`.
    explicit Decoder(std::uint64_t max_output = kUnlimited);
    ~Decoder();
    Decoder(Decoder&&) noexcept;
    Decoder& operator=(Decoder&&) noexcept;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    struct Step {
        std::size_t consumed = 0;
        std::size_t produced = 0;
    };

    /// Decompresses from `input` into `output` (which must not be empty) until one of
    /// them is used up. Call again with the unconsumed rest of the input. A step that
    /// consumes all input and produces less than `output.size()` wants more input.
    [[nodiscard]] tl::expected<Step, Error> decode(std::span<const std::byte> input,
                                                   std::span<std::byte> output);

    /// To be called when the input has ended: success only when it ended exactly at the
    /// end of the member.
    [[nodiscard]] tl::expected<void, Error> finish() const;

    /// Decompressed bytes produced so far.
    [[nodiscard]] std::uint64_t total_out() const noexcept { return m_total_out; }

private:
    struct Stream;
    std::unique_ptr<Stream> m_stream;
    std::uint64_t m_max_output;
    std::uint64_t m_total_out = 0;
    bool m_started = false; // some input has been taken
    bool m_ended = false;   // the member's trailer has been read and checked
};

/// A pull reader over a source of compressed bytes, with the shape of a file read:
/// `read` fills a buffer with decompressed bytes and answers 0 at the clean end.
///
///     gzip::Reader reader(
///         [&](std::span<std::byte> b) -> tl::expected<std::size_t, std::string> {
///             auto n = file.read(b);
///             if (!n) return tl::unexpected(platform::error_text(n.error().number));
///             return *n;
///         },
///         entry.size);
class Reader {
public:
    /// Reads compressed bytes into the buffer, answering how many (0 at the end), or
    /// the failure's text.
    using Source = std::function<tl::expected<std::size_t, std::string>(std::span<std::byte>)>;

    explicit Reader(Source source, std::uint64_t max_output = kUnlimited,
                    std::size_t input_buffer = std::size_t{256} * 1024);

    /// Up to `out.size()` decompressed bytes (`out` must not be empty); 0 when the stream
    /// has ended cleanly. A failure of the source comes back as `Error::Kind::source`.
    [[nodiscard]] tl::expected<std::size_t, Error> read(std::span<std::byte> out);

    [[nodiscard]] std::uint64_t total_out() const noexcept { return m_decoder.total_out(); }

private:
    Source m_source;
    Decoder m_decoder;
    std::unique_ptr<std::byte[]> m_buffer;
    std::size_t m_capacity;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_source_done = false;
};

/// A streaming encoder. Output is deterministic for a given input and level: no name,
/// no time stamp, and the "unknown" operating system in the header, so every publisher
/// produces the same bytes.
class Encoder {
public:
    /// `level` is zlib's: 1 (fastest) to 9 (smallest).
    explicit Encoder(int level = 9);
    ~Encoder();
    Encoder(Encoder&&) noexcept;
    Encoder& operator=(Encoder&&) noexcept;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    /// Compresses `input`, appending whatever compressed bytes are ready to `out`.
    void write(std::span<const std::byte> input, std::string& out);
    /// Ends the stream and appends the rest, trailer included, to `out`. Nothing may be
    /// written afterwards.
    void finish(std::string& out);

private:
    struct Stream;
    std::unique_ptr<Stream> m_stream;
};

/// The whole of `data` as one gzip member.
[[nodiscard]] std::string compress(std::string_view data, int level = 9);

/// The whole decompressed content of a gzip stream held in memory.
[[nodiscard]] tl::expected<std::string, Error> decompress(std::string_view data,
                                                          std::uint64_t max_output = kUnlimited);

} // namespace orvane::gzip
