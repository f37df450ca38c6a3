#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::publish {

/// The key under which Windows files a name: Windows compares names without letter
/// case, for every script (its file systems upper-case each character through one
/// table), so `Ärger.txt` and `ärger.txt` are one file there. Two names with the same
/// key are the same name to Windows. Takes UTF-8; bytes that are not UTF-8 stay as
/// they are.
[[nodiscard]] std::u32string windows_name_key(std::string_view utf8);

/// Every pair of release paths that collide on Windows although they differ here: two
/// files whose names differ only in letter case, and a file named like a folder
/// (`DOCS` beside `docs/readme.txt`). One problem text per pair; `paths` are
/// manifest paths.
[[nodiscard]] std::vector<std::string> windows_collisions(const std::vector<std::string>& paths);

} // namespace orvane::publish
