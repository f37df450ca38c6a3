#pragma once

#include <cstdint>
#include <string_view>

namespace orvane {

/// The running launcher's own version, from its build settings. Defined in its own
/// object file so that a build with other settings (the self-update tests' newer
/// launcher) can bring its own definition.
[[nodiscard]] std::string_view launcher_version() noexcept;

/// A moment (seconds since 1970) this build was certainly made after: the time of the
/// commit it was built from. 0 when the build could not tell.
[[nodiscard]] std::int64_t launcher_built_after() noexcept;

} // namespace orvane
