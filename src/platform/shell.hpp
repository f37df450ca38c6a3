#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

/// The desktop web-view shell: the launcher's one window, the web view inside it, the
/// page's private origin and the page's way to call the native side.
namespace orvane::platform {

class SingleInstance;

/// One file answered on the page's origin.
struct ShellResponse {
    std::string body;
    std::string mime;
    /// Every header, Content-Type included.
    std::vector<std::pair<std::string, std::string>> headers;
};

/// What the shell asks of the program. Every function runs on the main thread.
struct ShellHooks {
    /// The response for a path of the page's origin; nothing answers "not found".
    std::function<std::optional<ShellResponse>(std::string_view path)> serve;
    /// A call of the page's `invoke(command, args)`. `respond` takes the reply's
    /// envelope (see CommandBridge) and must run exactly once, on the main thread.
    std::function<void(std::string_view command, std::string args_json,
                       std::function<void(std::string envelope)> respond)>
        invoke;
    /// Runs once the hidden window exists and its page is loading: the set-up step.
    std::function<void()> ready;
};

/// The launcher's fixed window and web view configuration.
struct ShellOptions {
    /// Shown in the taskbar and the task switcher; the window has no title bar.
    std::string_view title;
    int width;
    int height;
    /// The colour that fills the window before the page has painted, as 0xRRGGBB.
    unsigned background;
    /// The application identifier, naming the web view's own data folders.
    std::string_view app_id;
    /// The web inspector and the default context menu; off in builds for players.
    bool dev_tools = false;
    /// The window's icon as PNG files at several sizes; the desktop picks the size it
    /// shows. A file that cannot be decoded is left out.
    std::vector<std::string_view> icons{};
};

class Shell {
public:
    /// Opens the display and prepares the web view runtime. The error text says what
    /// failed (no display, no web view) and goes into the start-up failure message.
    [[nodiscard]] static tl::expected<std::unique_ptr<Shell>, std::string>
    create(ShellHooks hooks, ShellOptions options);

    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    /// Brings the window back and gives it the focus whenever another launcher knocks.
    void watch(const SingleInstance& instance);

    /// Runs the event loop: creates the hidden window, loads the page, calls `ready`,
    /// and returns when the window has closed or the process was asked to stop (SIGTERM,
    /// SIGINT). Fails with the reason when the web view could not start.
    [[nodiscard]] tl::expected<void, std::string> run();

    /// Runs `task` on the main thread soon; callable from any thread.
    void post(std::function<void()> task);

    /// Delivers one event to the page: `payload_json` is one complete JSON value.
    /// Callable from any thread; never blocks on the page.
    void emit(std::string_view event, std::string payload_json);

    /// Closes the web view and waits, at most `limit`, until its browser has let go of
    /// the launcher's browser data folder; then runs `then` on the main thread. For a
    /// restart: the new process opens the same folder, which a browser still shutting
    /// down would refuse it. The window is hidden meanwhile. Callable from any thread.
    void close_web_view(std::chrono::milliseconds limit, std::function<void()> then);

    /// Opens `url` with the desktop's default handler (the browser, for web addresses).
    [[nodiscard]] static tl::expected<void, std::string> open_url(const std::string& url);

    struct Impl;

private:
    explicit Shell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace orvane::platform
