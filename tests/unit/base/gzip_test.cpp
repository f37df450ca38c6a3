/*
 * Checks the streaming gzip Decoder, Encoder and Reader along with the one-call compress and
 * decompress. Sample data is packed, then unpacked through decode_in_pieces, whose piece sizes
 * mimic slow input and little room, and the bytes or the kind of error are compared. Damage, a
 * length limit and a failing source must each give their own error kind. A Decoder is fed until
 * its input is used up and must then be asked to finish, since only that call can tell a complete
 * stream from one cut short.
 */
#include "base/gzip.hpp"

#include "support/host.hpp"
#include "support/sample_data.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using gzip::Error;

using test::random_bytes;
using test::text_like;

// A view without a copy: the string has to outlive the span.
std::span<const std::byte> bytes_of(std::string_view s)
{
    return std::as_bytes(std::span(s.data(), s.size()));
}

/// Decodes `data` feeding at most `in_piece` bytes and offering `out_piece` bytes of room
/// per call, the way a network body or a small buffer would.
tl::expected<std::string, Error> decode_in_pieces(std::string_view data, std::size_t in_piece,
                                                  std::size_t out_piece,
                                                  std::uint64_t cap = gzip::kUnlimited)
{
    gzip::Decoder decoder(cap);
    std::string out;
    std::vector<std::byte> buffer(out_piece);
    std::size_t offset = 0;
    for (;;) {
        // substr clamps to what is left. Empty data gives one empty piece, so an empty stream
        // still goes through decode and finish and can be reported as truncated.
        const std::string_view piece = data.substr(offset, in_piece);
        auto input = bytes_of(piece);
        // Drain this piece completely before taking the next one.
        do {
            auto step = decoder.decode(input, buffer);
            if (!step) {
                return tl::unexpected(step.error());
            }
            out.append(reinterpret_cast<const char*>(buffer.data()), step->produced);
            input = input.subspan(step->consumed);
            // A full buffer may hide more output, so the piece is done only when its input is used
            // up and the last call left room. With a one-byte buffer, each call that makes a byte
            // is followed by another, until one makes none.
            if (input.empty() && step->produced < buffer.size()) {
                break;
            }
        } while (true);
        offset += piece.size();
        if (offset >= data.size()) {
            break;
        }
    }
    // Decoding alone cannot know that no more input will come; finish turns a stream without its
    // end into an error.
    if (auto end = decoder.finish(); !end) {
        return tl::unexpected(end.error());
    }
    EXPECT_EQ(decoder.total_out(), out.size());
    return out;
}

TEST(Gzip, RoundTripsWhateverTheBufferSizes)
{
    struct Case {
        std::string name;
        std::string data;
        std::size_t in_piece;
        std::size_t out_piece;
    };
    const std::vector<Case> cases = {
        {"empty", "", 1, 1},
        {"one byte", "x", 1, 1},
        {"text, byte by byte", text_like(5000), 1, 1},
        {"text, odd pieces", text_like(200000), 7, 13},
        {"random, big pieces", random_bytes(300000, 1), 65536, 65536},
        {"zeros expand far", std::string(3 << 20, '\0'), 100, 1 << 20},
    };
    for (const Case& c : cases) {
        const std::string packed = gzip::compress(c.data);
        auto unpacked = decode_in_pieces(packed, c.in_piece, c.out_piece);
        ASSERT_TRUE(unpacked) << c.name << ": " << unpacked.error().text;
        EXPECT_EQ(*unpacked, c.data) << c.name;
    }
    // Catches an encoder that round-trips but hardly compresses: 200000 bytes must shrink more
    // than tenfold.
    EXPECT_LT(gzip::compress(text_like(200000)).size(), 20000U);
}

TEST(Gzip, OutputIsTheSameOnEveryRun)
{
    const std::string data = text_like(10000);
    const std::string packed = gzip::compress(data);
    EXPECT_EQ(packed, gzip::compress(data));
    // No time stamp and the "unknown" system in the header: a release built on another
    // machine produces the same objects.
    EXPECT_EQ(packed.substr(4, 4), std::string(4, '\0'));
    // Byte 9 is the system field. Where char is signed, 0xFF would read as -1, hence the cast.
    EXPECT_EQ(static_cast<unsigned char>(packed[9]), 255);
}

TEST(Gzip, StreamsMatchTheGzipTool)
{
    if (!test::host_tool_available("gzip")) {
        GTEST_SKIP() << "the gzip tool is not on this system";
    }
    test::TempDir dir;
    const std::string data = text_like(100000) + random_bytes(5000, 2);
    test::write(dir / "ours.gz", gzip::compress(data));
    test::write(dir / "plain", data);
    // Quoted so that spaces in the folder's path do not split the shell command.
    const std::string q = "'" + dir.path().string() + "'/";
    ASSERT_EQ(std::system(("gzip -dc " + q + "ours.gz > " + q + "ours.out").c_str()), 0);
    EXPECT_EQ(test::read(dir / "ours.out"), data);
    ASSERT_EQ(std::system(("gzip -9c " + q + "plain > " + q + "theirs.gz").c_str()), 0);
    auto theirs = gzip::decompress(test::read(dir / "theirs.gz"));
    ASSERT_TRUE(theirs) << theirs.error().text;
    EXPECT_EQ(*theirs, data);
}

TEST(Gzip, RefusesDamagedStreams)
{
    const std::string good = gzip::compress(text_like(4000));
    auto flip = [&](std::size_t at) {
        std::string s = good;
        s[at] = static_cast<char>(s[at] ^ 0x40);
        return s;
    };
    struct Case {
        std::string name;
        std::string data;
        Error::Kind kind;
    };
    // The last eight bytes are the CRC-32 and then the length, four bytes each: size - 6 falls in
    // the CRC, size - 2 in the length.
    const std::vector<Case> cases = {
        {"empty", "", Error::Kind::truncated},
        {"last byte missing", good.substr(0, good.size() - 1), Error::Kind::truncated},
        {"cut in the middle", good.substr(0, good.size() / 2), Error::Kind::truncated},
        {"trailing garbage", good + "garbage", Error::Kind::damaged},
        {"trailing zeros", good + std::string(8, '\0'), Error::Kind::damaged},
        // Several members are valid RFC 1952, but an object is one member and nothing else.
        {"a second member", good + gzip::compress("more"), Error::Kind::damaged},
        {"CRC-32 wrong", flip(good.size() - 6), Error::Kind::damaged},
        {"length wrong", flip(good.size() - 2), Error::Kind::damaged},
        {"not gzip", text_like(100), Error::Kind::damaged},
        {"data damaged", flip(good.size() / 2), Error::Kind::damaged},
    };
    for (const Case& c : cases) {
        auto whole = gzip::decompress(c.data);
        ASSERT_FALSE(whole) << c.name;
        EXPECT_EQ(whole.error().kind, c.kind) << c.name << ": " << whole.error().text;
        // Pieces of 3 bytes put the damage or the end at other places in a call; the kind of error
        // must stay the same.
        auto pieces = decode_in_pieces(c.data, 3, 5);
        ASSERT_FALSE(pieces) << c.name;
        EXPECT_EQ(pieces.error().kind, c.kind) << c.name;
    }
}

TEST(Gzip, CapStopsAtTheLimitAndNeverHandsOutMore)
{
    const std::string data = text_like(1000);
    const std::string packed = gzip::compress(data);
    auto exact = decode_in_pieces(packed, 10, 64, 1000);
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, data);

    gzip::Decoder decoder(999);
    std::string out;
    std::byte buffer[4096];
    auto step = decoder.decode(bytes_of(packed), buffer);
    // The first call may deliver the 999 bytes and stop; the next must then fail.
    if (step) {
        out.append(reinterpret_cast<const char*>(buffer), step->produced);
        // consumed counts from the start of packed, so the second call goes on where the first
        // stopped.
        step = decoder.decode(bytes_of(packed).subspan(step->consumed), buffer);
    }
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().kind, Error::Kind::too_long);
    EXPECT_LE(decoder.total_out(), 999U);

    // A small object that would expand to 128 MiB is stopped at the cap.
    std::string bomb;
    {
        gzip::Encoder encoder(1);
        // One buffer of 1 MiB written 128 times makes the 128 MiB without holding them in memory.
        const std::string zeros(1 << 20, '\0');
        for (int i = 0; i < 128; ++i) {
            encoder.write(bytes_of(zeros), bomb);
        }
        encoder.finish(bomb);
    }
    // The packed form is itself below the 1 MiB cap, so the refusal has to come from counting
    // output, not input.
    ASSERT_LT(bomb.size(), 1U << 20);
    auto stopped = gzip::decompress(bomb, 1 << 20);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, Error::Kind::too_long);
}

TEST(GzipReader, ReadsLikeAFileAndReportsItsSource)
{
    const std::string data = text_like(50000);
    const std::string packed = gzip::compress(data);
    std::size_t offset = 0;
    gzip::Reader reader(
        [&](std::span<std::byte> b) -> tl::expected<std::size_t, std::string> {
            // At most 7 bytes a call, and 0 once packed is used up, which the reader takes as the
            // end.
            const std::size_t n = std::min<std::size_t>({b.size(), 7, packed.size() - offset});
            std::memcpy(b.data(), packed.data() + offset, n);
            offset += n;
            return n;
        },
        data.size(), 16);
    std::string out;
    std::byte buffer[5];
    for (;;) {
        auto n = reader.read(buffer);
        ASSERT_TRUE(n) << n.error().text;
        if (*n == 0) {
            break;
        }
        out.append(reinterpret_cast<const char*>(buffer), *n);
    }
    EXPECT_EQ(out, data);

    gzip::Reader failing([](std::span<std::byte>) -> tl::expected<std::size_t, std::string> {
        return tl::unexpected(std::string("Input/output error"));
    });
    auto failed = failing.read(buffer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Error::Kind::source);
    EXPECT_EQ(failed.error().text, "Input/output error");

    // Three bytes off the end cut into the length field only, so all the data can still be
    // decoded.
    const std::string cut = packed.substr(0, packed.size() - 3);
    bool served = false;
    gzip::Reader truncated([&](std::span<std::byte> b) -> tl::expected<std::size_t, std::string> {
        if (served) {
            return 0;
        }
        served = true;
        std::memcpy(b.data(), cut.data(), cut.size());
        return cut.size();
    });
    std::vector<std::byte> big(100000);
    auto all = truncated.read(big);
    // The first read hands over all 50000 bytes without complaint; the error comes with the next.
    // A caller has to read on until 0 before it takes the data as complete.
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, data.size());
    auto end = truncated.read(big);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, Error::Kind::truncated);
}

} // namespace
} // namespace orvane
