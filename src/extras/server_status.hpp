#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

class App;

/// Whether the game server accepted a connection, and how long that took.
struct ServerStatus {
    bool online = false;
    /// Whole milliseconds to the established connection; absent exactly when offline.
    std::optional<std::uint32_t> ms;

    bool operator==(const ServerStatus&) const = default;
};

/// One timed TCP connection attempt to `host`:`port`, resolving included, within
/// `limit`. Never fails: anything that keeps the connection from being made is
/// "offline".
[[nodiscard]] ServerStatus probe_server(const std::string& host, std::uint16_t port,
                                        std::chrono::milliseconds limit = std::chrono::seconds(4));

/// The `server_status` command: a new probe of the game server on every call.
/// Blocks for up to 4 seconds: run it off the window's thread.
[[nodiscard]] ServerStatus server_status(const App& app);

/// `{"online":true,"ms":37}` or `{"online":false,"ms":null}`.
[[nodiscard]] std::string to_json(const ServerStatus& status);

} // namespace orvane
