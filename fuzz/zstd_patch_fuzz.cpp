// A patch from a mirror applied to an installed file. The output buffer has exactly the
// size the signed manifest gives, so a write past it is a fault the sanitizer sees; a
// patch never produces more than that, and the decoder never faults.
#include "base/zstd_patch.hpp"
#include "patch_base.hpp"
#include "support.hpp"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvane;
    if (size < 2) {
        return 0;
    }
    const std::size_t out_size = std::size_t{data[0]} << 8 | data[1];
    const std::string& base = fuzz::patch_base();
    // A heap block of exactly the promised size, so that one byte too many is caught.
    const std::unique_ptr<std::byte[]> out(new std::byte[out_size]);
    auto applied = zstd::apply_patch(
        std::span(reinterpret_cast<const std::byte*>(base.data()), base.size()),
        std::span(reinterpret_cast<const std::byte*>(data + 2), size - 2),
        std::span(out.get(), out_size));
    if (applied && *applied > out_size) {
        fuzz::broken("a patch produced more than the signed size");
    }
    return 0;
}
