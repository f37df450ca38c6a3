#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

/// The web-view shells' common handling of the page's messages (bridge_script.hpp is
/// the page's side), whatever carries them: WebKit's script messages on Linux, WebView2's
/// web messages on Windows.
namespace orvane::platform::page_bridge {

/// Whether `url` is `origin` ("scheme://host") or lies on it: nothing but a path, a query
/// or a fragment may follow, so "orvane://app.evil" is not on "orvane://app".
[[nodiscard]] bool on_origin(std::string_view url, std::string_view origin);

/// `text` as a JSON string literal, which is also a JavaScript string literal.
[[nodiscard]] std::string js_string(std::string_view text);

/// The script that hands one event to the page's listeners (`payload_json` is one JSON
/// value, passed as text and parsed on the page's side).
[[nodiscard]] std::string event_script(std::string_view event, std::string_view payload_json);

/// What the page asks of the native side.
enum class Op { invoke, show, minimize, close, drag, toggle_maximize, pick_folder };

struct Call {
    Op op;
    /// For invoke: the command and its arguments as JSON text ("{}" when none).
    std::string command;
    std::string args;
    /// For pick_folder: the folder the page's field holds, where the dialog opens.
    std::string start;
};

/// The reply to a call that succeeded with no value.
inline constexpr std::string_view kDone = "{\"ok\":null}";

/// The reply that refuses a call, with `reason` for the page.
[[nodiscard]] std::string refusal(std::string_view reason);

/// Reads one message of the page. A message that is not the bridge's JSON, or names an
/// unknown operation, fails with the refusal to send back.
[[nodiscard]] tl::expected<Call, std::string> read_call(std::string_view text);

} // namespace orvane::platform::page_bridge
