#include "platform/shell.hpp"

#include "platform/page_bridge.hpp"
#include "platform/single_instance.hpp"
#include "platform/windows/shell_windows_impl.hpp"

#include <dwmapi.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <chrono>
#include <utility>

// The launcher's window on Windows: a frameless window hosting a WebView2 web view
// (web_view_windows.cpp). Creating the shell finds the installed runtime and loads its
// client, so that a missing or damaged runtime is the start-up failure message's reason
// before any window exists.
namespace orvane::platform {
namespace {

constexpr const wchar_t* kWindowClass = L"OrvaneLauncherWindow";
constexpr const wchar_t* kPostClass = L"OrvaneLauncherTasks";
/// Asks the task window to run what post() queued.
constexpr UINT kRunTasks = WM_APP + 1;

bool is_web_address(std::string_view url)
{
    return url.starts_with("https://") || url.starts_with("http://");
}

/// The DPI functions came with Windows 10 1607; the executable claims every Windows 10,
/// so they are looked up rather than imported (a missing import would stop the program
/// from loading without a word). Older systems draw at the system's scale.
template <class F> F user32_function(const char* name)
{
    return reinterpret_cast<F>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), name)));
}

UINT system_dpi()
{
    static const auto get = user32_function<UINT(WINAPI*)()>("GetDpiForSystem");
    if (get != nullptr) {
        return get();
    }
    HDC screen = ::GetDC(nullptr);
    const int dpi = screen != nullptr ? ::GetDeviceCaps(screen, LOGPIXELSX) : 96;
    ::ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

UINT window_dpi_of(HWND window)
{
    static const auto get = user32_function<UINT(WINAPI*)(HWND)>("GetDpiForWindow");
    return get != nullptr ? get(window) : 0;
}

} // namespace

Shell::Impl::Impl(ShellHooks h, ShellOptions o, win::RuntimeInstall i, win::RuntimeClient c,
                  std::wstring folder)
    : hooks(std::move(h)), options(std::move(o)), install(std::move(i)), client(std::move(c)),
      profile(std::move(folder))
{
}

Shell::Impl::~Impl()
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
    if (browser_process != nullptr) {
        ::CloseHandle(browser_process);
    }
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

void Shell::Impl::post(std::function<void()> task)
{
    {
        const std::lock_guard guard(lock);
        tasks.push_back(std::move(task));
    }
    ::PostMessageW(tasks_window, kRunTasks, 0, 0);
}

void Shell::Impl::run_tasks()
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

void Shell::Impl::start_timer(Timer timer, std::chrono::milliseconds delay)
{
    ::SetTimer(tasks_window, timer,
               static_cast<UINT>(std::max<std::chrono::milliseconds::rep>(delay.count(), 1)),
               nullptr);
}

void Shell::Impl::stop_timer(Timer timer)
{
    ::KillTimer(tasks_window, timer);
}

void Shell::Impl::fail(std::string reason)
{
    if (failure) {
        return;
    }
    log("start-up failed: " + reason);
    failure = std::move(reason);
    post([this] {
        if (window != nullptr) {
            ::DestroyWindow(window);
        } else {
            ::PostQuitMessage(1);
        }
    });
}

void Shell::Impl::log(std::string_view text) const
{
    std::fprintf(stderr, "launcher: %.*s\n", static_cast<int>(text.size()), text.data());
    if (!profile.empty()) {
        win::append_shell_log(profile, text);
    }
}

void Shell::Impl::fit_view()
{
    if (controller && window != nullptr) {
        RECT bounds{};
        ::GetClientRect(window, &bounds);
        (void)controller->put_Bounds(bounds);
    }
}

void Shell::Impl::set_view_visible(bool visible)
{
    if (controller) {
        (void)controller->put_IsVisible(visible ? TRUE : FALSE);
    }
}

LRESULT CALLBACK Shell::Impl::tasks_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == kRunTasks) {
        if (self != nullptr) {
            self->run_tasks();
        }
        return 0;
    }
    if (message == WM_TIMER) {
        if (self != nullptr) {
            self->on_timer(static_cast<UINT_PTR>(wparam));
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
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(create->lpCreateParams));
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
        ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                       suggested->right - suggested->left, suggested->bottom - suggested->top,
                       SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SIZE:
        if (self != nullptr) {
            // A minimised web view is told so: it stops drawing and throttles its timers.
            if (wparam == SIZE_MINIMIZED) {
                self->set_view_visible(false);
            } else {
                self->set_view_visible(true);
                self->fit_view();
            }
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
    tasks_window = ::CreateWindowExW(0, kPostClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     instance, nullptr);
    if (tasks_window == nullptr) {
        return tl::unexpected("cannot create the launcher's task window: " +
                              error_text(static_cast<int>(::GetLastError())));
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
    window_class.hIcon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(32512),
                                                         IMAGE_ICON, ::GetSystemMetrics(SM_CXICON),
                                                         ::GetSystemMetrics(SM_CYICON), 0));
    window_class.hIconSm = static_cast<HICON>(
        ::LoadImageW(instance, MAKEINTRESOURCEW(32512), IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                     ::GetSystemMetrics(SM_CYSMICON), 0));
    ::RegisterClassExW(&window_class);

    // Centred on the primary monitor's work area, at its scale.
    POINT origin{0, 0};
    HMONITOR monitor = ::MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    ::GetMonitorInfoW(monitor, &info);
    const UINT dpi = system_dpi();
    const int width = ::MulDiv(options.width, static_cast<int>(dpi), 96);
    const int height = ::MulDiv(options.height, static_cast<int>(dpi), 96);
    const RECT& area = info.rcWork;
    const int x = area.left + (area.right - area.left - width) / 2;
    const int y = area.top + (area.bottom - area.top - height) / 2;

    // A caption and a system menu give the taskbar button its minimise and restore;
    // no thick frame and no maximise box: the window keeps its size.
    const std::wstring title = win::widen(options.title);
    window = ::CreateWindowExW(0, kWindowClass, title.c_str(),
                               WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, x, y,
                               width, height, nullptr, nullptr, instance, this);
    if (window == nullptr) {
        return tl::unexpected("cannot create the launcher's window: " +
                              error_text(static_cast<int>(::GetLastError())));
    }
    // The monitor's own scale, which a per-monitor aware window gets once it exists.
    const UINT window_dpi = window_dpi_of(window);
    if (window_dpi != 0 && window_dpi != dpi) {
        const int w = ::MulDiv(options.width, static_cast<int>(window_dpi), 96);
        const int h = ::MulDiv(options.height, static_cast<int>(window_dpi), 96);
        ::SetWindowPos(window, nullptr, area.left + (area.right - area.left - w) / 2,
                       area.top + (area.bottom - area.top - h) / 2, w, h,
                       SWP_NOZORDER | SWP_NOACTIVATE);
    }
    const MARGINS shadow{0, 0, 1, 0};
    (void)::DwmExtendFrameIntoClientArea(window, &shadow);
    // Let the frame change above take effect while the window is still hidden.
    ::SetWindowPos(window, nullptr, 0, 0, 0, 0,
                   SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return {};
}

void Shell::Impl::show()
{
    if (window == nullptr || closing) {
        return;
    }
    shown = true;
    stop_timer(kShowTimer);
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
    if (SUCCEEDED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IFileOpenDialog,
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
            envelope =
                "{\"ok\":" + page_bridge::js_string(win::narrow(win::take_co_string(name))) + "}";
        }
    }
    reply(std::move(envelope));
}

Shell::Shell(std::unique_ptr<Impl> impl) : m_impl(std::move(impl))
{
}
Shell::~Shell() = default;

tl::expected<std::unique_ptr<Shell>, std::string> Shell::create(ShellHooks hooks,
                                                                ShellOptions options)
{
    const std::wstring profile = win::profile_folder(options.app_id);
    const auto refuse =
        [&](std::string reason) -> tl::expected<std::unique_ptr<Shell>, std::string> {
        if (!profile.empty()) {
            win::append_shell_log(profile, "start-up failed: " + reason);
        }
        return tl::unexpected(std::move(reason));
    };
    auto install = win::find_runtime(win::runtime_search_for_this_process());
    if (!install) {
        return refuse(std::move(install.error()));
    }
    auto client = win::RuntimeClient::load(*install);
    if (!client) {
        return refuse(std::move(client.error()));
    }
    // The web view and the folder dialog are apartment-threaded COM objects of this thread.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com) && com != RPC_E_CHANGED_MODE) {
        return refuse("cannot start COM for the web view (" + win::hresult_text(com) + ")");
    }
    auto impl = std::make_unique<Impl>(std::move(hooks), std::move(options), std::move(*install),
                                       std::move(*client), profile);
    if (auto made = impl->create_window(); !made) {
        return refuse(std::move(made.error()));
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
                // A window the page has not shown yet stays hidden until the page (or the
                // bound on waiting for it) shows it; the second start has granted this
                // process the foreground by then.
                if (impl->shown) {
                    impl->show();
                    impl->log("a second start asked for the window; brought forward");
                } else {
                    impl->log("a second start asked for the window; it is not shown yet");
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

void Shell::post(std::function<void()> task)
{
    m_impl->post(std::move(task));
}

void Shell::emit(std::string_view event, std::string payload_json)
{
    std::string text =
        "e[" + page_bridge::js_string(event) + "," + page_bridge::js_string(payload_json) + "]";
    Impl* impl = m_impl.get();
    impl->post([impl, text = std::move(text)] { impl->send_to_page(text); });
}

void Shell::close_web_view(std::chrono::milliseconds limit, std::function<void()> then)
{
    Impl* impl = m_impl.get();
    impl->post([impl, limit, then = std::move(then)]() mutable {
        impl->close_web_view(limit, std::move(then));
    });
}

tl::expected<void, std::string> Shell::open_url(const std::string& url)
{
    // Only web addresses: anything else (a file, a program, another protocol handler)
    // is not the player's browser.
    if (!is_web_address(url)) {
        return tl::unexpected(std::string("only http and https addresses are opened"));
    }
    const std::wstring wide = win::widen(url);
    const auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
        return tl::unexpected("no program opens web addresses (" + std::to_string(result) + ")");
    }
    return {};
}

} // namespace orvane::platform
