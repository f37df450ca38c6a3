/*
 * Turns the page's JSON messages into Call values and builds the script and reply texts that go
 * back. read_call parses a message, looks its operation up in a table and fills in defaults; its
 * errors are already complete refusal replies. Text bound for the page goes through js_string, so
 * quotes in it cannot end the literal early.
 */
#include "platform/page_bridge.hpp"

#include "base/json_read.hpp"
#include "base/json_write.hpp"

#include <optional>

namespace orvane::platform::page_bridge {
namespace {

/// One message as the page's script sends it.
struct Message {
    std::string op;
    std::optional<std::string> command;
    std::optional<std::string> args;
    std::optional<std::string> start;
};

struct Named {
    std::string_view name;
    Op op;
};
// The operation names accepted from the page; an Op without an entry here is refused as unknown.
constexpr Named kOps[] = {
    {"invoke", Op::invoke}, {"show", Op::show}, {"minimize", Op::minimize}, {"close", Op::close},
    {"drag", Op::drag}, {"toggle_maximize", Op::toggle_maximize}, {"pick_folder", Op::pick_folder},
};

} // namespace
} // namespace orvane::platform::page_bridge

// Must come before read_call uses json::read<Message>, which is why the namespace is closed and
// opened again around it.
template <>
struct orvane::json::Record<orvane::platform::page_bridge::Message> {
    using M = orvane::platform::page_bridge::Message;
    static constexpr std::string_view name = "PageMessage";
    static constexpr json::Field fields[] = {
        json::field<&M::op>("op"),
        json::field<&M::command>("command"),
        json::field<&M::args>("args"),
        json::field<&M::start>("start"),
    };
};

namespace orvane::platform::page_bridge {

bool on_origin(std::string_view url, std::string_view origin)
{
    if (!url.starts_with(origin)) {
        return false;
    }
    if (url.size() == origin.size()) {
        return true;
    }
    // In range because url is longer than origin here: the equal length has already returned.
    const char next = url[origin.size()];
    return next == '/' || next == '?' || next == '#';
}

std::string js_string(std::string_view text)
{
    std::string out;
    json::append_string(out, text);
    return out;
}

std::string event_script(std::string_view event, std::string_view payload_json)
{
    // Does nothing on a page that has not defined the function. The payload is quoted as text, so
    // {"a":1} is sent as "{\"a\":1}".
    return "window.__orvaneDeliver && window.__orvaneDeliver(" + js_string(event) + ", " + js_string(payload_json) +
           ");";
}

std::string refusal(std::string_view reason) { return "{\"err\":" + js_string(reason) + "}"; }

tl::expected<Call, std::string> read_call(std::string_view text)
{
    auto message = json::read<Message>(text);
    if (!message) {
        return tl::unexpected(refusal("malformed call: " + message.error().message));
    }
    for (const auto& named : kOps) {
        if (named.name != message->op) {
            continue;
        }
        // Tests for a missing command, not an empty one. The other operations ignore the check and
        // get an empty command when none was sent.
        if (named.op == Op::invoke && !message->command) {
            return tl::unexpected(refusal("malformed call: invoke needs a command"));
        }
        return Call{named.op, message->command.value_or(""), message->args.value_or("{}"),
                    message->start.value_or("")};
    }
    return tl::unexpected(refusal("unknown operation `" + message->op + "`"));
}

} // namespace orvane::platform::page_bridge
