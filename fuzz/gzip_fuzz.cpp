// A gzip object through the capped decoder, fed in pieces as a download delivers it.
// It never hands out more than the cap, and when it accepts an object it yields exactly
// what zlib makes of it in one go; when zlib reads one complete member within the cap,
// the decoder accepts it too.
#include "base/gzip.hpp"
#include "support.hpp"

#include <algorithm>
#include <zlib.h>

namespace {

/// zlib alone: the whole input as one gzip member, at most `limit` bytes kept. Nothing
/// when it is not exactly one complete member.
std::optional<std::string> reference(std::span<const std::byte> input, std::size_t limit)
{
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        orvane::fuzz::broken("inflateInit2");
    }
    std::string out(limit + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    out.resize(out.size() - z.avail_out);
    inflateEnd(&z);
    if (!whole) {
        return std::nullopt;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvane;
    if (size < 4) {
        return 0;
    }
    // The cap (up to 64 KiB, more than small inputs expand to without a bomb) and the
    // sizes of the pieces come from the first bytes.
    const std::size_t cap = (std::size_t{data[0]} << 8 | data[1]);
    const std::size_t in_piece = std::size_t{data[2]} + 1;
    const std::size_t out_piece = std::size_t{data[3]} % 64 + 1;
    const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data + 4), size - 4);

    gzip::Decoder decoder(cap);
    std::string produced;
    std::byte buffer[64];
    bool failed = false;
    std::size_t at = 0;
    while (!failed && at < input.size()) {
        auto piece = input.subspan(at, std::min(in_piece, input.size() - at));
        for (;;) {
            auto step = decoder.decode(piece, std::span<std::byte>(buffer, out_piece));
            if (!step) {
                failed = true;
                break;
            }
            produced.append(reinterpret_cast<const char*>(buffer), step->produced);
            piece = piece.subspan(step->consumed);
            if (step->consumed == 0 && step->produced == 0) {
                break;
            }
        }
        if (!failed && !piece.empty()) {
            fuzz::broken("the decoder stopped taking input with room to write");
        }
        at += std::min(in_piece, input.size() - at);
    }
    // A call that fails may have written into the buffer before it found the fault; the
    // caller discards those bytes with the error, but even they stay within the cap.
    if (produced.size() > cap || decoder.total_out() > cap) {
        fuzz::broken("the decoder handed out more than its cap");
    }
    if (!failed && decoder.total_out() != produced.size()) {
        fuzz::broken("the decoder counted other bytes than it handed out");
    }
    const bool accepted = !failed && decoder.finish().has_value();
    const std::optional<std::string> zlib = reference(input, cap);
    const bool zlib_within_cap = zlib && zlib->size() <= cap;
    if (accepted && (!zlib || *zlib != produced)) {
        fuzz::broken("the decoder accepted what zlib reads differently");
    }
    if (!accepted && zlib_within_cap) {
        fuzz::broken("the decoder refused a complete member within the cap");
    }
    return 0;
}
