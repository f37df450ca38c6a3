#include "base/zstd_patch.hpp"

// The advanced parameters (stable input buffer) and the frame header are part of
// libzstd's experimental API, which may change between versions: the library is linked
// statically (cmake/Dependencies.cmake), and the versions this code was written and
// tested against are checked here, so that a newer zstd is looked at before it is used.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#if ZSTD_VERSION_NUMBER < 10504 || ZSTD_VERSION_NUMBER >= 10600
#error "zstd_patch.cpp relies on zstd's experimental API as of 1.5.4 and 1.5.x: check it against this version"
#endif

#include <algorithm>
#include <bit>
#include <memory>

namespace orvane::zstd {
namespace {

struct FreeDCtx {
    void operator()(ZSTD_DCtx* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
};
struct FreeCCtx {
    void operator()(ZSTD_CCtx* ctx) const noexcept { ZSTD_freeCCtx(ctx); }
};

std::string describe(std::size_t code)
{
    return ZSTD_getErrorName(code);
}

} // namespace

unsigned patch_window_log(std::uint64_t old_size, std::uint64_t new_size) noexcept
{
    const std::uint64_t largest = std::max(old_size, new_size);
    const unsigned bits = largest == 0 ? 0 : static_cast<unsigned>(std::bit_width(largest));
    return std::clamp<unsigned>(bits + 1, ZSTD_WINDOWLOG_MIN, kMaxWindowLog);
}

tl::expected<std::size_t, std::string> apply_patch(std::span<const std::byte> old,
                                                   std::span<const std::byte> patch,
                                                   std::span<std::byte> out)
{
    ZSTD_frameHeader header{};
    const std::size_t need = ZSTD_getFrameHeader(&header, patch.data(), patch.size());
    if (ZSTD_isError(need)) {
        return tl::unexpected("not a zstd frame: " + describe(need));
    }
    if (need != 0) {
        return tl::unexpected(std::string("the frame header is cut short"));
    }
    if (header.frameType != ZSTD_frame) {
        return tl::unexpected(std::string("a skippable frame holds no content"));
    }
    if (header.windowSize > (std::uint64_t{1} << kMaxWindowLog)) {
        return tl::unexpected(std::string("the frame asks for a window over 2 GiB"));
    }
    if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
        header.frameContentSize != out.size()) {
        return tl::unexpected(std::string("the frame declares another content size"));
    }
    // Exactly one frame: a second one would be decoded without the old content.
    const std::size_t frame = ZSTD_findFrameCompressedSize(patch.data(), patch.size());
    if (ZSTD_isError(frame)) {
        return tl::unexpected("damaged frame: " + describe(frame));
    }
    if (frame != patch.size()) {
        return tl::unexpected(std::string("data follows the frame"));
    }

    const std::unique_ptr<ZSTD_DCtx, FreeDCtx> ctx(ZSTD_createDCtx());
    if (!ctx) {
        return tl::unexpected(std::string("out of memory"));
    }
    if (const std::size_t r = ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog);
        ZSTD_isError(r)) {
        return tl::unexpected(describe(r));
    }
    if (const std::size_t r = ZSTD_DCtx_refPrefix(ctx.get(), old.data(), old.size());
        ZSTD_isError(r)) {
        return tl::unexpected(describe(r));
    }
    // One pass straight into the output: the decoder keeps no window of its own, the
    // output it has written is its window, so its memory does not grow with the file.
    const std::size_t n =
        ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), patch.data(), patch.size());
    if (ZSTD_isError(n)) {
        return tl::unexpected(describe(n));
    }
    return n;
}

tl::expected<std::optional<std::uint64_t>, std::string>
make_patch(std::span<const std::byte> old, std::span<const std::byte> updated, int level,
           std::uint64_t limit, const PatchSink& sink)
{
    const std::unique_ptr<ZSTD_CCtx, FreeCCtx> ctx(ZSTD_createCCtx());
    if (!ctx) {
        return tl::unexpected(std::string("out of memory"));
    }
    const auto set = [&](ZSTD_cParameter parameter, int value) -> std::optional<std::string> {
        if (const std::size_t r = ZSTD_CCtx_setParameter(ctx.get(), parameter, value);
            ZSTD_isError(r)) {
            return describe(r);
        }
        return std::nullopt;
    };
    const int window_log = static_cast<int>(patch_window_log(old.size(), updated.size()));
    for (const auto& [parameter, value] :
         {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_windowLog, window_log},
          std::pair{ZSTD_c_enableLongDistanceMatching, 1}, std::pair{ZSTD_c_checksumFlag, 0},
          // The new content is handed over whole and stays put, so the encoder need not
          // copy it into a window buffer of its own (up to 2 GiB).
          std::pair{ZSTD_c_stableInBuffer, 1}}) {
        if (auto problem = set(parameter, value)) {
            return tl::unexpected(std::move(*problem));
        }
    }
    if (const std::size_t r = ZSTD_CCtx_setPledgedSrcSize(ctx.get(), updated.size());
        ZSTD_isError(r)) {
        return tl::unexpected(describe(r));
    }
    if (const std::size_t r = ZSTD_CCtx_refPrefix(ctx.get(), old.data(), old.size());
        ZSTD_isError(r)) {
        return tl::unexpected(describe(r));
    }
    constexpr std::size_t kChunk = 1 << 20;
    const std::unique_ptr<std::byte[]> chunk(new std::byte[kChunk]);
    ZSTD_inBuffer in{updated.data(), updated.size(), 0};
    std::uint64_t written = 0;
    for (;;) {
        ZSTD_outBuffer out{chunk.get(), kChunk, 0};
        const std::size_t remaining = ZSTD_compressStream2(ctx.get(), &out, &in, ZSTD_e_end);
        if (ZSTD_isError(remaining)) {
            return tl::unexpected(describe(remaining));
        }
        written += out.pos;
        if (written > limit) {
            return std::optional<std::uint64_t>();
        }
        if (out.pos > 0 && !sink(std::span<const std::byte>(chunk.get(), out.pos))) {
            return tl::unexpected(std::string("the patch could not be stored"));
        }
        if (remaining == 0) {
            return std::optional<std::uint64_t>(written);
        }
    }
}

} // namespace orvane::zstd
