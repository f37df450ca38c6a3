#include "support/temp_dir.hpp"

namespace orvane::test {

// Windows has no device node that fails every write; the tests that want one skip.
bool make_full_device(const std::filesystem::path&) { return false; }

int disk_full_number()
{
    return 112; // ERROR_DISK_FULL
}

} // namespace orvane::test
