// The game's own options file, which the game, the player and other tools also write.
// What the launcher reads and writes back reads the same, and setting the display
// options keeps every other member.
#include "settings/game_options.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvane;
    GameOptions options = GameOptions::parse(fuzz::text(data, size));
    const std::string written = options.text();
    const GameOptions again = GameOptions::parse(written);
    if (again.text() != written) {
        fuzz::broken("the options file the launcher writes reads back differently");
    }
    const Display display = options.display();
    if (again.display() != display) {
        fuzz::broken("the display options changed through a write and a read");
    }
    options.apply(display);
    if (GameOptions::parse(options.text()).display() != display) {
        fuzz::broken("display options set by the launcher read back differently");
    }
    return 0;
}
