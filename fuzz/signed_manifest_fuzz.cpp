// The payload rules behind a good signature: the input is the signed payload, which the
// target wraps in an envelope signed with the launcher's key, so that every input
// reaches the manifest reader and its validation.
#include "manifest_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvane;
    const std::string envelope = test::make_envelope(fuzz::text(data, size), fuzz::key());
    auto manifest = decode_manifest(envelope, fuzz::key().public_key);
    if (manifest) {
        fuzz::check_accepted(*manifest);
    } else if (manifest.error().code() == "signature") {
        fuzz::broken("a correctly signed envelope was refused as unsigned");
    }
    return 0;
}
