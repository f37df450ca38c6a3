#include "platform/shell.hpp"

#include "platform/bridge_script.hpp"
#include "platform/page_bridge.hpp"
#include "platform/single_instance.hpp"
#include "platform/windows/com.hpp"
#include "platform/windows/webview_loader.hpp"
#include "platform/windows/win32.hpp"

#include <dwmapi.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

// The launcher's window on Windows: a frameless window hosting a WebView2 web view.
// Creating the shell finds the installed runtime and loads its client, so that a missing
// or damaged runtime is the start-up failure message's reason before any window exists.
namespace orvane::platform {
namespace {

/// The page's private origin: requests to it never reach the network, every one is
/// answered by hooks.serve through the web view's resource requests. ".localhost"
/// names resolve to nothing outside this machine and count as a secure context.
constexpr std::string_view kOrigin = "https://orvane.localhost";
constexpr const wchar_t* kPageUrl = L"https://orvane.localhost/";
constexpr const wchar_t* kRequestFilter = L"https://orvane.localhost/*";

/// The browser arguments the runtime gets, and no others.
constexpr const wchar_t* kBrowserArguments = L"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";

constexpr const wchar_t* kWindowClass = L"OrvaneLauncherWindow";
constexpr const wchar_t* kPostClass = L"OrvaneLauncherTasks";
/// Asks the task window to run what post() queued.
constexpr UINT kRunTasks = WM_APP + 1;

/// WebView2's web messages carry the page's calls as "<id>:<message JSON>"; the shell
/// answers "r<id>:<reply JSON>" and delivers events as "e[<event>, <payload JSON>]".
/// Replies and events share the one channel, so they reach the page in the order sent.
constexpr std::string_view kTransport = R"js(
const view = window.chrome && window.chrome.webview;
if (view) {
  const pending = new Map();
  let next = 0;
  view.addEventListener('message', (e) => {
    const text = typeof e.data === 'string' ? e.data : '';
    if (text.startsWith('e')) {
      const [name, payload] = JSON.parse(text.slice(1));
      if (window.__orvaneDeliver) {
        window.__orvaneDeliver(name, payload);
      }
      return;
    }
    const colon = text.indexOf(':');
    const id = Number(text.slice(1, colon));
    const done = pending.get(id);
    if (text.startsWith('r') && colon > 1 && done) {
      pending.delete(id);
      done(text.slice(colon + 1));
    }
  });
  installBridge((message) => new Promise((resolve) => {
    next += 1;
    pending.set(next, resolve);
    view.postMessage(next + ':' + JSON.stringify(message));
  }));
}
)js";

std::string hresult_text(HRESULT result)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
    return text;
}

/// The environment options: the browser arguments and the runtime version the SDK's
/// headers were written for.
class EnvironmentOptions final : public win::Object<ICoreWebView2EnvironmentOptions> {
public:
    EnvironmentOptions() : Object(IID_ICoreWebView2EnvironmentOptions) {}

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override
    {
        return give(m_arguments, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override
    {
        m_arguments = value != nullptr ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return give(m_language, value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override
    {
        m_language = value != nullptr ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override
    {
        return give(m_version, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override
    {
        m_version = value != nullptr ? value : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override
    {
        if (allow == nullptr) {
            return E_POINTER;
        }
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }

private:
    static HRESULT give(const std::wstring& text, LPWSTR* value)
    {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = win::co_string(text);
        return *value != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    std::wstring m_arguments = kBrowserArguments;
    std::wstring m_language;
    std::wstring m_version = win::widen(ORVANE_WEBVIEW2_SDK_TARGET);
};

/// The web view's data folder: LocalAppData joined with the application identifier.
std::wstring profile_folder(std::string_view app_id)
{
    PWSTR local = nullptr;
    std::wstring folder;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local))) {
        folder = std::wstring(local) + L"\\" + win::widen(app_id);
    }
    ::CoTaskMemFree(local);
    return folder;
}

/// The path of a request on the page's origin, without query or fragment.
std::string request_path(std::string_view url)
{
    std::string_view rest = url.substr(kOrigin.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    return rest.empty() ? std::string("/") : std::string(rest);
}

bool is_web_address(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

} // namespace

struct Shell::Impl {
    ShellHooks hooks;
    ShellOptions options;
    win::RuntimeInstall install;
    win::RuntimeClient client;

    HWND window = nullptr;
    HWND tasks_window = nullptr;
    HBRUSH background = nullptr;
    win::ComPtr<ICoreWebView2Environment> environment;
    win::ComPtr<ICoreWebView2Controller> controller;
    win::ComPtr<ICoreWebView2> view;
    std::optional<std::string> failure;
    bool shown = false;

    std::mutex lock;
    std::deque<std::function<void()>> tasks;

    std::atomic<bool> stop_watching{false};
    std::thread watcher;

    Impl(ShellHooks h, ShellOptions o, win::RuntimeInstall i, win::RuntimeClient c)
        : hooks(std::move(h)), options(std::move(o)), install(std::move(i)), client(std::move(c))
    {
    }
    ~Impl()
    {
        stop_watching = true;
        if (watcher.joinable()) {
            watcher.join();
        }
        if (controller) {
            controller->Close();
        }
        view.reset();
        controller.reset();
        environment.reset();
        if (window != nullptr) {
            ::DestroyWindow(window);
        }
        if (tasks_window != nullptr) {
            ::DestroyWindow(tasks_window);
        }
        if (background != nullptr) {
            ::DeleteObject(background);
        }
    }

    void post(std::function<void()> task)
    {
        {
            const std::lock_guard guard(lock);
            tasks.push_back(std::move(task));
        }
        ::PostMessageW(tasks_window, kRunTasks, 0, 0);
    }
    void run_tasks()
    {
        for (;;) {
            std::function<void()> task;
            {
                const std::lock_guard guard(lock);
                if (tasks.empty()) {
                    return;
                }
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
    }

    /// Ends the event loop with `reason` as run()'s failure.
    void fail(std::string reason)
    {
        if (!failure) {
            failure = std::move(reason);
        }
        if (window != nullptr) {
            ::DestroyWindow(window);
        } else {
            ::PostQuitMessage(1);
        }
    }

    [[nodiscard]] tl::expected<void, std::string> create_window();
    void start_web_view();
    void set_up_view();
    void answer_request(ICoreWebView2WebResourceRequestedEventArgs* args);
    void handle_message(ICoreWebView2WebMessageReceivedEventArgs* args);
    void send_to_page(const std::string& text)
    {
        if (view) {
            const std::wstring wide = win::widen(text);
            (void)view->PostWebMessageAsString(wide.c_str());
        }
    }
    void show();
    void start_drag();
    void pick_folder(const std::string& start, std::function<void(std::string)> reply);
    void fit_view()
    {
        if (controller && window != nullptr) {
            RECT bounds{};
            ::GetClientRect(window, &bounds);
            (void)controller->put_Bounds(bounds);
        }
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    static LRESULT CALLBACK tasks_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
};

LRESULT CALLBACK Shell::Impl::tasks_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == kRunTasks) {
        if (auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
            self->run_tasks();
        }
        return 0;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT CALLBACK Shell::Impl::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (message) {
    case WM_NCCREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        break;
    }
    case WM_NCCALCSIZE:
        // No frame and no title bar: the client area is the whole window. The frame
        // extended into it below keeps the system's drop shadow.
        if (wparam == TRUE) {
            return 0;
        }
        break;
    case WM_NCHITTEST:
        // Neither edges nor a caption: the window is not resized by its edges and a
        // double click maximises nothing. The page's drag regions move it.
        return HTCLIENT;
    case WM_DPICHANGED: {
        // Keep 960 × 600 logical pixels on a monitor of another scale.
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SIZE:
        if (self != nullptr) {
            self->fit_view();
        }
        return 0;
    case WM_MOVE:
        if (self != nullptr && self->controller) {
            (void)self->controller->NotifyParentWindowPositionChanged();
        }
        return 0;
    case WM_SETFOCUS:
        if (self != nullptr && self->controller) {
            (void)self->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        }
        return 0;
    case WM_DESTROY:
        if (self != nullptr) {
            if (self->controller) {
                self->controller->Close();
            }
            self->view.reset();
            self->controller.reset();
            self->window = nullptr;
        }
        ::PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

tl::expected<void, std::string> Shell::Impl::create_window()
{
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    const unsigned rgb = options.background;
    background = ::CreateSolidBrush(RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));

    WNDCLASSEXW tasks_class{};
    tasks_class.cbSize = sizeof tasks_class;
    tasks_class.lpfnWndProc = &tasks_proc;
    tasks_class.hInstance = instance;
    tasks_class.lpszClassName = kPostClass;
    ::RegisterClassExW(&tasks_class);
    tasks_window = ::CreateWindowExW(0, kPostClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    if (tasks_window == nullptr) {
        return tl::unexpected("cannot create the launcher's task window: " + error_text(static_cast<int>(::GetLastError())));
    }
    ::SetWindowLongPtrW(tasks_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

    // The icon is the executable's own, resource 32512, at the sizes the system uses.
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = background;
    window_class.lpszClassName = kWindowClass;
    window_class.hIcon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(32512), IMAGE_ICON,
                                                         ::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON), 0));
    window_class.hIconSm = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(32512), IMAGE_ICON,
                                                           ::GetSystemMetrics(SM_CXSMICON),
                                                           ::GetSystemMetrics(SM_CYSMICON), 0));
    ::RegisterClassExW(&window_class);

    // Centred on the primary monitor's work area, at its scale.
    POINT origin{0, 0};
    HMONITOR monitor = ::MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    ::GetMonitorInfoW(monitor, &info);
    const UINT dpi = ::GetDpiForSystem();
    const int width = ::MulDiv(options.width, static_cast<int>(dpi), 96);
    const int height = ::MulDiv(options.height, static_cast<int>(dpi), 96);
    const RECT& area = info.rcWork;
    const int x = area.left + (area.right - area.left - width) / 2;
    const int y = area.top + (area.bottom - area.top - height) / 2;

    // A caption and a system menu give the taskbar button its minimise and restore;
    // no thick frame and no maximise box: the window keeps its size.
    const std::wstring title = win::widen(options.title);
    window = ::CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                               x, y, width, height, nullptr, nullptr, instance, this);
    if (window == nullptr) {
        return tl::unexpected("cannot create the launcher's window: " + error_text(static_cast<int>(::GetLastError())));
    }
    // The monitor's own scale, which a per-monitor aware window gets once it exists.
    const UINT window_dpi = ::GetDpiForWindow(window);
    if (window_dpi != 0 && window_dpi != dpi) {
        const int w = ::MulDiv(options.width, static_cast<int>(window_dpi), 96);
        const int h = ::MulDiv(options.height, static_cast<int>(window_dpi), 96);
        ::SetWindowPos(window, nullptr, area.left + (area.right - area.left - w) / 2,
                       area.top + (area.bottom - area.top - h) / 2, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    const MARGINS shadow{0, 0, 1, 0};
    (void)::DwmExtendFrameIntoClientArea(window, &shadow);
    // Let the frame change above take effect while the window is still hidden.
    ::SetWindowPos(window, nullptr, 0, 0, 0, 0,
                   SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return {};
}

void Shell::Impl::start_web_view()
{
    const std::wstring profile = profile_folder(options.app_id);
    if (profile.empty()) {
        fail("cannot find the local application-data folder for the web view's profile");
        return;
    }
    auto settings = win::ComPtr<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions());
    auto created = win::make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                     ICoreWebView2Environment*>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [this](HRESULT result, ICoreWebView2Environment* made) -> HRESULT {
            if (FAILED(result) || made == nullptr) {
                fail("the WebView2 Runtime " + install.version + " could not start (" + hresult_text(result) + ")");
                return S_OK;
            }
            made->AddRef();
            environment = win::ComPtr<ICoreWebView2Environment>::adopt(made);
            auto ready = win::make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                           ICoreWebView2Controller*>(
                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                [this](HRESULT done, ICoreWebView2Controller* made_controller) -> HRESULT {
                    if (FAILED(done) || made_controller == nullptr) {
                        fail("the WebView2 Runtime " + install.version + " could not make a web view (" +
                             hresult_text(done) + ")");
                        return S_OK;
                    }
                    made_controller->AddRef();
                    controller = win::ComPtr<ICoreWebView2Controller>::adopt(made_controller);
                    set_up_view();
                    return S_OK;
                });
            const HRESULT started = environment->CreateCoreWebView2Controller(window, ready.get());
            if (FAILED(started)) {
                fail("the WebView2 Runtime " + install.version + " could not make a web view (" +
                     hresult_text(started) + ")");
            }
            return S_OK;
        });
    const HRESULT started = client.create_environment(profile, settings.get(), created.get());
    if (FAILED(started)) {
        fail("the WebView2 Runtime " + install.version + " could not start (" + hresult_text(started) + ")");
    }
}

void Shell::Impl::set_up_view()
{
    if (FAILED(controller->get_CoreWebView2(view.put())) || !view) {
        fail("the WebView2 Runtime " + install.version + " gave no web view");
        return;
    }
    const unsigned rgb = options.background;
    if (auto second = controller.as<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
        const COREWEBVIEW2_COLOR colour{255, static_cast<BYTE>((rgb >> 16) & 0xFF), static_cast<BYTE>((rgb >> 8) & 0xFF),
                                        static_cast<BYTE>(rgb & 0xFF)};
        (void)second->put_DefaultBackgroundColor(colour);
    }
    if (auto fourth = controller.as<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4)) {
        // A file dropped on the window is never opened by the web view.
        (void)fourth->put_AllowExternalDrop(FALSE);
    }
    fit_view();

    const BOOL dev = options.dev_tools ? TRUE : FALSE;
    win::ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view->get_Settings(settings.put())) && settings) {
        (void)settings->put_AreDevToolsEnabled(dev);
        (void)settings->put_AreDefaultContextMenusEnabled(dev);
        (void)settings->put_IsStatusBarEnabled(FALSE);
        (void)settings->put_IsZoomControlEnabled(FALSE);
        (void)settings->put_IsBuiltInErrorPageEnabled(FALSE);
        if (auto third = settings.as<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
            // Browser keys: zoom, find, print, reload, dev tools.
            (void)third->put_AreBrowserAcceleratorKeysEnabled(dev);
        }
        if (auto fourth = settings.as<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
            (void)fourth->put_IsGeneralAutofillEnabled(FALSE);
            (void)fourth->put_IsPasswordAutosaveEnabled(FALSE);
        }
        if (auto fifth = settings.as<ICoreWebView2Settings5>(IID_ICoreWebView2Settings5)) {
            (void)fifth->put_IsPinchZoomEnabled(FALSE);
        }
        if (auto sixth = settings.as<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6)) {
            (void)sixth->put_IsSwipeNavigationEnabled(FALSE);
        }
    }

    EventRegistrationToken token{};
    const std::wstring script = win::widen(bridge_script(kTransport));
    (void)view->AddScriptToExecuteOnDocumentCreated(script.c_str(), nullptr);
    (void)view->AddWebResourceRequestedFilter(kRequestFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    (void)view->add_WebResourceRequested(
        win::make_handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                          ICoreWebView2WebResourceRequestedEventArgs*>(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                answer_request(args);
                return S_OK;
            })
            .get(),
        &token);
    (void)view->add_WebMessageReceived(
        win::make_handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                          ICoreWebView2WebMessageReceivedEventArgs*>(
            IID_ICoreWebView2WebMessageReceivedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                handle_message(args);
                return S_OK;
            })
            .get(),
        &token);
    (void)view->add_NavigationStarting(
        win::make_handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                          ICoreWebView2NavigationStartingEventArgs*>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                // The window shows the page and nothing else.
                LPWSTR uri = nullptr;
                const std::string target = SUCCEEDED(args->get_Uri(&uri)) ? win::narrow(win::take_co_string(uri)) : "";
                if (!page_bridge::on_origin(target, kOrigin)) {
                    (void)args->put_Cancel(TRUE);
                }
                return S_OK;
            })
            .get(),
        &token);
    (void)view->add_NewWindowRequested(
        win::make_handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                          ICoreWebView2NewWindowRequestedEventArgs*>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                // The launcher has one window; a web address opens in the player's browser.
                (void)args->put_Handled(TRUE);
                LPWSTR uri = nullptr;
                if (SUCCEEDED(args->get_Uri(&uri))) {
                    const std::string target = win::narrow(win::take_co_string(uri));
                    if (is_web_address(target)) {
                        (void)Shell::open_url(target);
                    }
                }
                return S_OK;
            })
            .get(),
        &token);
    (void)view->add_ProcessFailed(
        win::make_handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                          ICoreWebView2ProcessFailedEventArgs*>(
            IID_ICoreWebView2ProcessFailedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                (void)args->get_ProcessFailedKind(&kind);
                if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
                    fail("the WebView2 Runtime " + install.version + " ended unexpectedly");
                } else if (view) {
                    // A blank window otherwise; the page starts over and picks up the
                    // running launcher's state through its commands.
                    (void)view->Reload();
                }
                return S_OK;
            })
            .get(),
        &token);

    // Hidden until the page shows it.
    (void)view->Navigate(kPageUrl);
    if (hooks.ready) {
        hooks.ready();
    }
}

void Shell::Impl::answer_request(ICoreWebView2WebResourceRequestedEventArgs* args)
{
    win::ComPtr<ICoreWebView2WebResourceRequest> request;
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(&uri))) {
        return;
    }
    const std::string url = win::narrow(win::take_co_string(uri));
    std::optional<ShellResponse> response;
    if (page_bridge::on_origin(url, kOrigin)) {
        response = hooks.serve(request_path(url));
    }
    int status = 200;
    const wchar_t* reason = L"OK";
    std::string body;
    std::wstring headers;
    if (response) {
        body = std::move(response->body);
        for (const auto& [name, value] : response->headers) {
            headers += win::widen(name) + L": " + win::widen(value) + L"\r\n";
        }
    } else {
        status = 404;
        reason = L"Not Found";
    }
    win::ComPtr<IStream> stream = win::ComPtr<IStream>::adopt(
        ::SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
    win::ComPtr<ICoreWebView2WebResourceResponse> answer;
    if (environment && SUCCEEDED(environment->CreateWebResourceResponse(stream.get(), status, reason,
                                                                        headers.c_str(), answer.put()))) {
        (void)args->put_Response(answer.get());
    }
}

void Shell::Impl::handle_message(ICoreWebView2WebMessageReceivedEventArgs* args)
{
    LPWSTR source = nullptr;
    LPWSTR raw = nullptr;
    const std::string from = SUCCEEDED(args->get_Source(&source)) ? win::narrow(win::take_co_string(source)) : "";
    const std::string text =
        SUCCEEDED(args->TryGetWebMessageAsString(&raw)) ? win::narrow(win::take_co_string(raw)) : "";
    // "<id>:<message>": the id only says which of the page's promises the reply settles.
    const std::size_t colon = text.find(':');
    const std::string id = text.substr(0, colon == std::string::npos ? 0 : colon);
    if (id.empty() || id.size() > 15 || id.find_first_not_of("0123456789") != std::string::npos) {
        return;
    }
    auto reply = [this, id](std::string envelope) { send_to_page("r" + id + ":" + envelope); };
    // Navigation never leaves the page's origin, but the bridge checks its caller anyway.
    if (!page_bridge::on_origin(from, kOrigin)) {
        reply(page_bridge::refusal("refused"));
        return;
    }
    auto call = page_bridge::read_call(std::string_view(text).substr(colon + 1));
    if (!call) {
        std::fprintf(stderr, "launcher: a page message was refused: %s\n", call.error().c_str());
        reply(call.error());
        return;
    }
    const std::string done(page_bridge::kDone);
    switch (call->op) {
    case page_bridge::Op::invoke:
        hooks.invoke(call->command, std::move(call->args), std::move(reply));
        break;
    case page_bridge::Op::show:
        show();
        reply(done);
        break;
    case page_bridge::Op::minimize:
        if (window != nullptr) {
            ::ShowWindow(window, SW_MINIMIZE);
        }
        reply(done);
        break;
    case page_bridge::Op::close:
        reply(done);
        // After the reply has gone out, so that the page's promise settles first.
        post([this] {
            if (window != nullptr) {
                ::PostMessageW(window, WM_CLOSE, 0, 0);
            }
        });
        break;
    case page_bridge::Op::drag:
        reply(done);
        post([this] { start_drag(); });
        break;
    case page_bridge::Op::toggle_maximize:
        // The window is not resizable, so maximising changes nothing.
        reply(done);
        break;
    case page_bridge::Op::pick_folder:
        post([this, start = std::move(call->start), reply = std::move(reply)]() mutable {
            pick_folder(start, std::move(reply));
        });
        break;
    }
}

void Shell::Impl::show()
{
    if (window == nullptr) {
        return;
    }
    shown = true;
    if (::IsIconic(window)) {
        ::ShowWindow(window, SW_RESTORE);
    } else {
        ::ShowWindow(window, SW_SHOW);
    }
    ::SetForegroundWindow(window);
}

void Shell::Impl::start_drag()
{
    if (window == nullptr) {
        return;
    }
    // The press reached us through the page; if the button is up again by now, a move
    // started here would follow the pointer until the next click.
    const int button = ::GetSystemMetrics(SM_SWAPBUTTON) != 0 ? VK_RBUTTON : VK_LBUTTON;
    if ((::GetAsyncKeyState(button) & 0x8000) == 0) {
        return;
    }
    ::ReleaseCapture();
    ::SendMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

void Shell::Impl::pick_folder(const std::string& start, std::function<void(std::string)> reply)
{
    std::string envelope = "{\"ok\":null}";
    win::ComPtr<IFileOpenDialog> dialog;
    if (SUCCEEDED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                     reinterpret_cast<void**>(dialog.put())))) {
        DWORD flags = 0;
        (void)dialog->GetOptions(&flags);
        (void)dialog->SetOptions(flags | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
        // The typed folder only chooses where the dialog opens, and only when it exists.
        const std::wstring typed = win::widen(start);
        if (!typed.empty() && ::PathIsDirectoryW(typed.c_str()) != FALSE) {
            win::ComPtr<IShellItem> folder;
            if (SUCCEEDED(::SHCreateItemFromParsingName(typed.c_str(), nullptr, IID_IShellItem,
                                                        reinterpret_cast<void**>(folder.put())))) {
                (void)dialog->SetFolder(folder.get());
            }
        }
        win::ComPtr<IShellItem> chosen;
        LPWSTR name = nullptr;
        if (SUCCEEDED(dialog->Show(window)) && SUCCEEDED(dialog->GetResult(chosen.put())) &&
            SUCCEEDED(chosen->GetDisplayName(SIGDN_FILESYSPATH, &name))) {
            envelope = "{\"ok\":" + page_bridge::js_string(win::narrow(win::take_co_string(name))) + "}";
        }
    }
    reply(std::move(envelope));
}

Shell::Shell(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Shell::~Shell() = default;

tl::expected<std::unique_ptr<Shell>, std::string> Shell::create(ShellHooks hooks, ShellOptions options)
{
    auto install = win::find_runtime(win::runtime_search_for_this_process());
    if (!install) {
        return tl::unexpected(std::move(install.error()));
    }
    auto client = win::RuntimeClient::load(*install);
    if (!client) {
        return tl::unexpected(std::move(client.error()));
    }
    // The web view and the folder dialog are apartment-threaded COM objects of this thread.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com) && com != RPC_E_CHANGED_MODE) {
        return tl::unexpected("cannot start COM for the web view (" + hresult_text(com) + ")");
    }
    auto impl = std::make_unique<Impl>(std::move(hooks), std::move(options), std::move(*install), std::move(*client));
    if (auto made = impl->create_window(); !made) {
        return tl::unexpected(std::move(made.error()));
    }
    return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

void Shell::watch(const SingleInstance& instance)
{
    Impl* impl = m_impl.get();
    impl->watcher = std::thread([impl, &instance] {
        while (!impl->stop_watching) {
            if (!instance.wait_for_notice(std::chrono::milliseconds(250))) {
                continue;
            }
            // The command line is handed over but, like the launcher's own, not read.
            (void)instance.take_notice();
            impl->post([impl] {
                // A window the page has not shown yet stays hidden; it is not ready to be seen.
                if (impl->shown) {
                    impl->show();
                }
            });
        }
    });
}

tl::expected<void, std::string> Shell::run()
{
    m_impl->start_web_view();
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    if (m_impl->failure) {
        return tl::unexpected(*m_impl->failure);
    }
    return {};
}

void Shell::post(std::function<void()> task) { m_impl->post(std::move(task)); }

void Shell::emit(std::string_view event, std::string payload_json)
{
    std::string text = "e[" + page_bridge::js_string(event) + "," + page_bridge::js_string(payload_json) + "]";
    Impl* impl = m_impl.get();
    impl->post([impl, text = std::move(text)] { impl->send_to_page(text); });
}

tl::expected<void, std::string> Shell::open_url(const std::string& url)
{
    // Only web addresses: anything else (a file, a program, another protocol handler)
    // is not the player's browser.
    if (!is_web_address(url)) {
        return tl::unexpected(std::string("only http and https addresses are opened"));
    }
    const std::wstring wide = win::widen(url);
    const auto result =
        reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
        return tl::unexpected("no program opens web addresses (" + std::to_string(result) + ")");
    }
    return {};
}

} // namespace orvane::platform
