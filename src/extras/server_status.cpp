/*
 * Times one TCP connection attempt and writes the outcome as a small JSON object. The start comes
 * from the steady clock, so a change of the system time cannot distort the result.
 */
#include "extras/server_status.hpp"

#include "app/app.hpp"
#include "base/json_write.hpp"
#include "platform/net.hpp"

#include <algorithm>
#include <limits>

namespace orvane {

ServerStatus probe_server(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit)
{
    const auto start = std::chrono::steady_clock::now();
    const auto connected = platform::tcp_connect(host, port, limit);
    if (!connected) {
        return {};
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*connected - start).count();
    // A connection made in under a millisecond gives 0, which still differs from the absent value
    // of an offline server. The clamp keeps the narrowing to 32 bits in range.
    return {true, static_cast<std::uint32_t>(
                      std::clamp<long long>(ms, 0, std::numeric_limits<std::uint32_t>::max()))};
}

ServerStatus server_status(const App& app)
{
    return probe_server(app.endpoints().game_server, app.endpoints().game_port);
}

std::string to_json(const ServerStatus& status)
{
    std::string out;
    json::CompactWriter w(out);
    w.begin_object().key("online").boolean(status.online).key("ms");
    if (status.ms) {
        w.u64(*status.ms);
    } else {
        w.null();
    }
    w.end_object();
    return out;
}

} // namespace orvane
