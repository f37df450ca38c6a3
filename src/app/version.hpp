#pragma once

#include <string_view>

namespace orvane {

/// The running launcher's own version, from its build settings. Defined in its own
/// object file so that a build with other settings (the self-update tests' newer
/// launcher) can bring its own definition.
[[nodiscard]] std::string_view launcher_version() noexcept;

} // namespace orvane
