#pragma once

#include "support/process.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace orvane::test {

/// A private X server on a free display number, stopped with the object.
class VirtualDisplay {
public:
    VirtualDisplay();
    [[nodiscard]] const std::string& name() const { return m_name; }

private:
    std::optional<Child> m_server;
    std::string m_name;
};

/// The environment of a launcher started on `display` by a user whose home and XDG
/// folders are all under `home` (whose "runtime" folder must exist, mode 0700): as on a
/// fresh account, with no session or accessibility bus left behind.
[[nodiscard]] EnvChanges launcher_env(const VirtualDisplay& display, const std::filesystem::path& home);

} // namespace orvane::test
