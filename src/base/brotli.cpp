#include "base/brotli.hpp"

#include <brotli/decode.h>
#include <cstdint>

namespace orvane {

std::optional<std::string> brotli_expand(std::string_view compressed, std::size_t size)
{
    std::string out(size, '\0');
    std::size_t produced = size;
    // A stream that expands to more than `size` stops with "needs more output".
    const auto result = BrotliDecoderDecompress(
        compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()), &produced,
        reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || produced != size) {
        return std::nullopt;
    }
    return out;
}

} // namespace orvane
