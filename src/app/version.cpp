#include "app/version.hpp"

#include "orvane/build_config.hpp"

namespace orvane {

std::string_view launcher_version() noexcept { return build::kVersion; }

} // namespace orvane
