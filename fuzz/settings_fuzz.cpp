// The launcher's settings.json as a player's disk may hold it: any bytes. Reading never
// fails, and whatever was read is written back and read again unchanged.
#include "settings/settings.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvane;
    const std::filesystem::path file = fuzz::scratch() / kSettingsFile;
    fuzz::put(file, fuzz::text(data, size));
    const Settings read = load_settings(fuzz::scratch());
    fuzz::put(file, settings_text(read));
    if (load_settings(fuzz::scratch()) != read) {
        fuzz::broken("settings written by the launcher read back differently");
    }
    return 0;
}
