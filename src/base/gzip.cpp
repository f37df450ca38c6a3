/*
 * Compresses and decompresses gzip data piece by piece with zlib. Decoding has two layers: a push
 * decoder runs inflate between the caller's buffers and remembers across calls whether the member
 * has begun and ended and how much came out, while a pull reader refills its own buffer from a
 * source and feeds that decoder. Only the finish check after the last input tells a complete
 * member from a cut one. The encoder appends deflate's output to the caller's string and has to be
 * finished for the trailer to be written. The two whole-buffer functions drive the same decoder
 * and encoder over memory.
 */
#include "base/gzip.hpp"

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>
#include <zlib.h>

namespace orvane::gzip {
namespace {

// zlib's window bits plus 16: gzip framing only, no zlib or raw deflate streams.
constexpr int kGzipWindowBits = 15 + 16;
constexpr std::size_t kEncodeChunk = std::size_t{64} * 1024;

// zlib counts buffer space in uInt, so larger buffers go through in several passes of the callers'
// loops. With a 32-bit uInt, 5 GiB becomes 4294967295 bytes first and 1073741825 after.
uInt clamp_uint(std::size_t size)
{
    return static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
}

Error damaged(const z_stream& z)
{
    return Error{Error::Kind::damaged, z.msg != nullptr ? z.msg : "damaged gzip stream"};
}

} // namespace

// zlib's state points back to the z_stream it was initialised with, so this object must keep its
// address. Moving a Decoder moves only the pointer to it, and leaves the old Decoder without a
// stream to decode with.
struct Decoder::Stream {
    z_stream z{};

    Stream()
    {
        if (inflateInit2(&z, kGzipWindowBits) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~Stream() { inflateEnd(&z); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
};

Decoder::Decoder(std::uint64_t max_output)
    : m_stream(std::make_unique<Stream>()), m_max_output(max_output)
{
}

Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

tl::expected<Decoder::Step, Error> Decoder::decode(std::span<const std::byte> input,
                                                   std::span<std::byte> output)
{
    Step step;
    z_stream& z = m_stream->z;
    for (;;) {
        // Tested before the output space, so that bytes after the member are refused even when
        // `output` is already full.
        if (m_ended) {
            if (step.consumed < input.size()) {
                return tl::unexpected(
                    Error{Error::Kind::damaged, "data after the end of the gzip stream"});
            }
            return step;
        }
        // Empty input before the first byte leaves `m_started` false, which lets `finish` report
        // "no gzip data" rather than a truncated stream. Once started, empty input still goes to
        // inflate, which may hold output that did not fit earlier.
        if (step.consumed == input.size() && !m_started) {
            return step;
        }
        m_started = true;
        if (step.produced == output.size()) {
            return step;
        }

        // At the cap, inflate into a one-byte probe: any byte it produces proves the
        // stream longer than allowed, and nothing past the cap reaches the caller.
        std::byte probe{};
        const std::uint64_t room = m_max_output - m_total_out;
        const bool probing = room == 0;
        std::byte* out = probing ? &probe : output.data() + step.produced;
        std::size_t out_size = probing ? 1 : output.size() - step.produced;
        // With a cap of 100 and 90 bytes already out, a 64-byte buffer is offered as 10. The next
        // pass has no room left and probes: a stream of exactly 100 bytes makes nothing more and
        // just reads its trailer. The cast loses nothing, since `room` is below a size_t here.
        if (!probing && out_size > room) {
            out_size = static_cast<std::size_t>(room);
        }

        const std::size_t in_size = input.size() - step.consumed;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input.data() + step.consumed));
        z.avail_in = clamp_uint(in_size);
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = clamp_uint(out_size);
        const uInt in_before = z.avail_in;
        const uInt out_before = z.avail_out;
        const int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t used = in_before - z.avail_in;
        const std::size_t made = out_before - z.avail_out;
        step.consumed += used;
        if (probing && made > 0) {
            return tl::unexpected(
                Error{Error::Kind::too_long, "gzip stream decompresses to more than " +
                                                 std::to_string(m_max_output) + " bytes"});
        }
        if (!probing) {
            step.produced += made;
            m_total_out += made;
        }

        switch (rc) {
        case Z_STREAM_END:
            // Goes round once more instead of returning, so that the check at the top of the loop
            // sees any input left over.
            m_ended = true;
            break;
        case Z_OK:
            if (used == 0 && made == 0) {
                return step;
            }
            break;
        case Z_BUF_ERROR:
            // No progress possible: it needs more input (or output space).
            return step;
        case Z_MEM_ERROR:
            throw std::bad_alloc();
        default:
            return tl::unexpected(damaged(z));
        }
    }
}

tl::expected<void, Error> Decoder::finish() const
{
    if (!m_started) {
        return tl::unexpected(Error{Error::Kind::truncated, "no gzip data"});
    }
    if (!m_ended) {
        return tl::unexpected(Error{Error::Kind::truncated, "truncated gzip stream"});
    }
    return {};
}

// The buffer holds at least one byte: a source handed an empty span could only answer 0, which
// `read` takes for the end of the data.
Reader::Reader(Source source, std::uint64_t max_output, std::size_t input_buffer)
    : m_source(std::move(source)), m_decoder(max_output),
      m_buffer(new std::byte[std::max<std::size_t>(input_buffer, 1)]),
      m_capacity(std::max<std::size_t>(input_buffer, 1))
{
}

tl::expected<std::size_t, Error> Reader::read(std::span<std::byte> out)
{
    for (;;) {
        if (m_begin < m_end) {
            auto step = m_decoder.decode(
                std::span<const std::byte>(m_buffer.get() + m_begin, m_end - m_begin), out);
            if (!step) {
                return tl::unexpected(std::move(step).error());
            }
            m_begin += step->consumed;
            // Returns as soon as there is any output, so a read may be shorter than `out` well
            // before the end. Input that yields nothing yet, such as a bare gzip header, must loop
            // instead, because answering 0 would mean a clean end.
            if (step->produced > 0) {
                return step->produced;
            }
            // An empty `out` also ends here, as decode then neither consumes nor produces.
            if (step->consumed == 0 && m_begin < m_end) {
                // inflate always moves when it has both input and room; a stall here
                // would otherwise spin forever.
                throw std::logic_error("gzip decoder made no progress");
            }
            continue;
        }
        // The flag stays set, so reads after the end answer 0 again without calling the source.
        if (m_source_done) {
            if (auto end = m_decoder.finish(); !end) {
                return tl::unexpected(std::move(end).error());
            }
            return 0;
        }
        auto n = m_source(std::span<std::byte>(m_buffer.get(), m_capacity));
        if (!n) {
            return tl::unexpected(Error{Error::Kind::source, std::move(n).error()});
        }
        // The old input is fully consumed at this point, so the buffer can be overwritten from its
        // start. The source must answer no more than `m_capacity`, as its count becomes `m_end`
        // directly.
        m_begin = 0;
        m_end = *n;
        m_source_done = *n == 0;
    }
}

struct Encoder::Stream {
    z_stream z{};
    // zlib reads the header record lazily, so it lives as long as the stream.
    gz_header header{};
    bool finished = false;

    explicit Stream(int level)
    {
        if (deflateInit2(&z, level, Z_DEFLATED, kGzipWindowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::invalid_argument("gzip level must be 1 to 9");
        }
        // Without a header of its own, zlib would write the operating system code it was built
        // with, and the bytes would differ between platforms. It has to be set before the first
        // deflate call.
        header.os = 255;
        deflateSetHeader(&z, &header);
    }
    ~Stream() { deflateEnd(&z); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Runs deflate over the input already set in `z`, growing `out` a chunk at a time and trimming
    // the unused tail. 150000 bytes of output take three rounds: 65536, 65536 and 18928.
    void run(int flush, std::string& out)
    {
        for (;;) {
            const std::size_t old = out.size();
            out.resize(old + kEncodeChunk);
            z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
            z.avail_out = kEncodeChunk;
            const int rc = deflate(&z, flush);
            out.resize(old + kEncodeChunk - z.avail_out);
            if (rc == Z_STREAM_END) {
                return;
            }
            // Z_BUF_ERROR only means that this call could do nothing, for instance when the
            // previous one filled its chunk exactly and left nothing pending.
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                throw std::logic_error("deflate failed");
            }
            // Without Z_FINISH, deflate is done once it has taken all input and still
            // had room to spare.
            if (flush == Z_NO_FLUSH && z.avail_in == 0 && z.avail_out != 0) {
                return;
            }
        }
    }
};

Encoder::Encoder(int level) : m_stream(std::make_unique<Stream>(level))
{
}
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

void Encoder::write(std::span<const std::byte> input, std::string& out)
{
    if (m_stream->finished) {
        throw std::logic_error("gzip encoder written after finish");
    }
    while (!input.empty()) {
        const uInt piece = clamp_uint(input.size());
        m_stream->z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input.data()));
        m_stream->z.avail_in = piece;
        m_stream->run(Z_NO_FLUSH, out);
        // `run` returns only once the whole piece is taken, so `piece` bytes can be dropped;
        // deflate may still hold their compressed form until a later write or `finish`.
        input = input.subspan(piece);
    }
}

void Encoder::finish(std::string& out)
{
    // A second call must not append anything, so it returns before touching the stream.
    if (m_stream->finished) {
        return;
    }
    m_stream->z.next_in = nullptr;
    m_stream->z.avail_in = 0;
    m_stream->run(Z_FINISH, out);
    m_stream->finished = true;
}

std::string compress(std::string_view data, int level)
{
    Encoder encoder(level);
    std::string out;
    encoder.write(std::as_bytes(std::span(data.data(), data.size())), out);
    encoder.finish(out);
    return out;
}

tl::expected<std::string, Error> decompress(std::string_view data, std::uint64_t max_output)
{
    Decoder decoder(max_output);
    std::string out;
    std::byte buffer[64 * 1024];
    auto input = std::as_bytes(std::span(data.data(), data.size()));
    for (;;) {
        auto step = decoder.decode(input, buffer);
        if (!step) {
            return tl::unexpected(std::move(step).error());
        }
        out.append(reinterpret_cast<const char*>(buffer), step->produced);
        input = input.subspan(step->consumed);
        // A full buffer may mean more output is waiting inside inflate, so used-up input alone
        // does not end the loop. Content of exactly 65536 bytes takes one more call, which
        // produces 0.
        if (input.empty() && step->produced < sizeof buffer) {
            break;
        }
    }
    if (auto end = decoder.finish(); !end) {
        return tl::unexpected(std::move(end).error());
    }
    return out;
}

} // namespace orvane::gzip
