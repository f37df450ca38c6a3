#pragma once

namespace orvane::test {

/// Shuts down (both directions) the connection of this process's server on `server_port`
/// whose peer is on `peer_port`. cpp-httplib gives handlers no socket, so a fixture that
/// must drop a connection finds it among the process's open sockets.
void shut_connection(int server_port, int peer_port);

} // namespace orvane::test
