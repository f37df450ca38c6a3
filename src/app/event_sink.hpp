#pragma once

#include <string>
#include <string_view>

namespace orvane {

/// Where the engine's events go: the window forwards them to the page, the headless
/// tools print them, tests collect them. `emit` may be called from any thread and must
/// not block on the receiver.
class EventSink {
public:
    virtual ~EventSink() = default;
    /// `payload_json` is one complete JSON value, e.g. a progress record for "sync".
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

} // namespace orvane
