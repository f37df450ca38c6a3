// The install state, .ovlauncher/state.json in the game folder: a crash or a damaged
// disk may leave any bytes there. Reading never fails, and the state read is written
// and read back unchanged.
#include "support.hpp"
#include "update/install_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvane;
    static const std::filesystem::path dir = [] {
        auto made = make_state_dir(fuzz::scratch());
        if (!made) {
            fuzz::broken("cannot make the state folder");
        }
        return *made;
    }();
    fuzz::put(dir / "state.json", fuzz::text(data, size));
    const LocalState read = load_state(fuzz::scratch());
    fuzz::put(dir / "state.json", state_text(read));
    if (load_state(fuzz::scratch()) != read) {
        fuzz::broken("a state written by the launcher reads back differently");
    }
    return 0;
}
