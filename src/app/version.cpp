/*
 * Returns the version and the build-time bound straight from the build headers' constants.
 */
#include "app/version.hpp"

#include "orvane/build_config.hpp"
#include "orvane/built_after.hpp"

namespace orvane {

std::string_view launcher_version() noexcept { return build::kVersion; }

std::int64_t launcher_built_after() noexcept { return build::kBuiltAfter; }

} // namespace orvane
