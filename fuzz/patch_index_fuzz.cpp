// A mirror's patch index: unsigned, so anything at all. The reader either refuses it or
// lists patches between well-formed hashes; the lenient form used by updates agrees.
#include "support.hpp"
#include "update/delta.hpp"
#include "update/manifest_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvane;
    const std::string_view text = fuzz::text(data, size);
    auto index = DeltaIndex::read(text);
    const DeltaIndex lenient = DeltaIndex::parse(text);
    if (!index) {
        if (!lenient.empty()) {
            fuzz::broken("an index refused by read still offers patches through parse");
        }
        return 0;
    }
    for (const DeltaRecord& record : index->records()) {
        if (!is_sha256_hex(record.from) || !is_sha256_hex(record.to)) {
            fuzz::broken("an index lists a patch between malformed hashes");
        }
        if (lenient.size_of(record.from, record.to) != record.size) {
            fuzz::broken("parse and read disagree about a patch");
        }
    }
    return 0;
}
