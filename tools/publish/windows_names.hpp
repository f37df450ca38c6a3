#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::publish {

/// Every pair of release paths that collide on Windows although they differ here: two
/// files whose names differ only in letter case, and a file named like a folder
/// (`DOCS` beside `docs/readme.txt`). One problem text per pair; `paths` are
/// manifest paths. Names are compared as Windows compares file names, without letter
/// case in every script (`Ärger.txt` and `ärger.txt` are one file there), by
/// `os::compare_names_ignoring_case`.
[[nodiscard]] std::vector<std::string> windows_collisions(const std::vector<std::string>& paths);

} // namespace orvane::publish
