#pragma once

// The Windows shell's state, shared by its two halves: the window (shell_windows.cpp)
// and the WebView2 web view inside it (web_view_windows.cpp).
//
// Everything here lives on the window's thread. WebView2 answers calls from any other
// thread with RPC_E_WRONG_THREAD and runs its completions and events later, from this
// thread's message loop, never inside the call that started them; other threads reach
// the shell only through post().

#include "platform/shell.hpp"
#include "platform/windows/com.hpp"
#include "platform/windows/webview_loader.hpp"
#include "platform/windows/win32.hpp"

#include <WebView2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvane::platform {

struct Shell::Impl {
    using Clock = std::chrono::steady_clock;

    /// The timers of the task window, which lives as long as the shell.
    enum Timer : UINT_PTR {
        /// The next attempt at creating the web view after the runtime said "busy".
        kRetryTimer = 1,
        /// The page has not asked to be shown within its bound.
        kShowTimer,
        /// The browser processes have not ended within the restart's bound.
        kCloseTimer,
        /// Looks at the browser process of a runtime without the exit event.
        kExitPollTimer,
    };

    ShellHooks hooks;
    ShellOptions options;
    win::RuntimeInstall install;
    win::RuntimeClient client;
    /// The web view's browser data folder, LocalAppData\<app id>; shell.log is kept there.
    std::wstring profile;

    HWND window = nullptr;
    HWND tasks_window = nullptr;
    HBRUSH background = nullptr;
    win::ComPtr<ICoreWebView2Environment> environment;
    win::ComPtr<ICoreWebView2Controller> controller;
    win::ComPtr<ICoreWebView2> view;
    std::optional<std::string> failure;
    bool shown = false;

    /// Creating the web view: when the first attempt started, and how many there were.
    Clock::time_point create_started{};
    int attempts = 0;
    /// The navigation that loads the page, and when it started.
    std::optional<UINT64> page_navigation;
    bool page_loaded = false;
    Clock::time_point navigated_at{};

    /// Closing for a restart: what runs once the browser processes have ended.
    std::function<void()> after_close;
    Clock::time_point close_started{};
    bool closing = false;
    HANDLE browser_process = nullptr;

    std::mutex lock;
    std::deque<std::function<void()>> tasks;

    std::atomic<bool> stop_watching{false};
    std::thread watcher;

    Impl(ShellHooks h, ShellOptions o, win::RuntimeInstall i, win::RuntimeClient c,
         std::wstring folder);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    /// Runs `task` on the window's thread soon; callable from any thread.
    void post(std::function<void()> task);
    void run_tasks();
    void on_timer(UINT_PTR timer);
    void start_timer(Timer timer, std::chrono::milliseconds delay);
    void stop_timer(Timer timer);

    /// Ends the event loop with `reason` as run()'s failure. The window is destroyed from
    /// a posted task, never inside a web view callback.
    void fail(std::string reason);
    /// One line in shell.log and on standard error.
    void log(std::string_view text) const;

    [[nodiscard]] tl::expected<void, std::string> create_window();
    void show();
    void start_drag();
    void pick_folder(const std::string& start, std::function<void(std::string)> reply);
    void fit_view();
    /// The window was minimised or restored: a minimised web view stops drawing.
    void set_view_visible(bool visible);

    // The web view (web_view_windows.cpp).
    void start_web_view();
    void create_environment();
    void create_controller();
    void creation_failed(HRESULT result, bool controller_step);
    void set_up_view();
    void set_up_controller();
    void set_up_settings();
    void subscribe_to_view();
    /// Registers the bridge script, then loads the page once the runtime has taken it.
    void add_bridge_script();
    void navigate();
    void on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
    void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
    void on_page_shown();
    /// The page has not asked to be shown within its bound.
    void on_show_bound();
    void answer_request(ICoreWebView2WebResourceRequestedEventArgs* args);
    void handle_message(ICoreWebView2WebMessageReceivedEventArgs* args);
    void send_to_page(const std::string& text);
    void close_web_view(std::chrono::milliseconds limit, std::function<void()> then);
    void finish_close(bool ended);

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    static LRESULT CALLBACK tasks_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
};

namespace win {

/// "0x8007139F": how the runtime's results are named in reasons and logs.
[[nodiscard]] std::string hresult_text(HRESULT result);

/// LocalAppData joined with `app_id`: the web view's browser data folder. Empty when
/// the known folder cannot be found.
[[nodiscard]] std::wstring profile_folder(std::string_view app_id);

/// Milliseconds from `start` until now.
inline long long milliseconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

/// A completion or event handler of the shell's: a C++ exception never crosses back
/// into the runtime (that would end the process at an unknown point of the runtime's
/// own code); it is logged and the call answers E_FAIL.
template <class I, class... Args, class F>
ComPtr<I> guarded_handler(const IID& iid, Shell::Impl* shell, F function)
{
    return make_handler<I, Args...>(
        iid, [shell, function = std::move(function)](Args... args) -> HRESULT {
            try {
                return function(args...);
            } catch (const std::exception& error) {
                shell->log(std::string("a web view callback failed: ") + error.what());
            } catch (...) {
                shell->log("a web view callback failed");
            }
            return E_FAIL;
        });
}

/// Appends "<unix seconds> <text>" to shell.log in `folder`, which it creates; a log
/// over 256 KiB starts over. Failures are ignored: the log only helps.
void append_shell_log(const std::wstring& folder, std::string_view text) noexcept;

} // namespace win

} // namespace orvane::platform
