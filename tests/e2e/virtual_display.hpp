#pragma once

#include "support/process.hpp"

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

} // namespace orvane::test
