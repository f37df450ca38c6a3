#include "settings/game_launch.hpp"

#include "app/app.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "settings/settings.hpp"
#include "update/manifest_rules.hpp"

#include <array>

namespace orvane {

Result<void> play(App& app)
{
    if (app.updating || !app.can_play) {
        return tl::unexpected(UpdateError::busy("not ready"));
    }
    const std::filesystem::path folder = effective_game_dir(app.settings());
    const std::string name = app.game_exe().value_or(std::string(kDefaultGameExe));
    // The name came from a manifest: it must not lead out of the game folder.
    const auto program = safe_join(folder, name);
    if (!program) {
        return tl::unexpected(UpdateError::invalid("game exe"));
    }
    // Downloaded files carry no execute rights; the game the release names gets them.
    // Should that fail, starting it reports the real reason.
    (void)platform::make_executable(*program);
    const std::array<std::string, 1> args{std::string(kFromLauncherArg)};
    return lift(platform::start_detached(*program, args, folder));
}

} // namespace orvane
