#pragma once

#include "update/manifest.hpp"

#include <string>
#include <string_view>

namespace orvane::publish {

/// The manifest document the publisher signs: members in the launcher's record order,
/// one file entry per line so that two releases compare well with a text diff.
[[nodiscard]] std::string manifest_json(const Manifest& manifest);

/// `{"payload":BASE64,"signature":BASE64}` around the exact bytes that were signed.
[[nodiscard]] std::string envelope_json(std::string_view payload, std::string_view signature);

/// The one-line description `decode` prints: serial, client, game_exe, the number of
/// files and the launcher build.
[[nodiscard]] std::string manifest_summary_json(const Manifest& manifest);

} // namespace orvane::publish
