// The signed envelope as a mirror serves it: any bytes at /manifest.json, decoded with
// the launcher's key. Without the key's signature nothing may get through; with it
// (the seed corpus is signed), the payload rules apply.
#include "manifest_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvane;
    auto manifest = decode_manifest(fuzz::text(data, size), fuzz::key().public_key);
    if (manifest) {
        fuzz::check_accepted(*manifest);
    }
    return 0;
}
