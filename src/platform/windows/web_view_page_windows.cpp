// The page in the launcher's web view: the web view's settings and events, the page's
// origin served from the embedded files, its navigation, its messages through the bridge,
// the bound on waiting for it to show the window, and failed processes.
#include "platform/bridge_script.hpp"
#include "platform/page_bridge.hpp"
#include "platform/windows/shell_windows_impl.hpp"

#include <shlwapi.h>

#include <utility>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

/// The page's private origin: requests to it never reach the network, every one is
/// answered by hooks.serve through the web view's resource requests. ".localhost"
/// names resolve to nothing outside this machine and count as a secure context.
constexpr std::string_view kOrigin = "https://orvane.localhost";
constexpr const wchar_t* kPageUrl = L"https://orvane.localhost/";
constexpr const wchar_t* kRequestFilter = L"https://orvane.localhost/*";

/// The page shows the window once it has read the settings; when it has not asked for
/// that this long after it loaded (or after the navigation started, should it never
/// finish loading), the window is shown as it is: a window that never appears would
/// also swallow every later start of the launcher, which hands over to it.
constexpr auto kShowBound = 15s;
constexpr auto kLoadBound = 30s;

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

/// The path of a request on the page's origin, without query or fragment.
std::string request_path(std::string_view url)
{
    std::string_view rest = url.substr(kOrigin.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    return rest.empty() ? std::string("/") : std::string(rest);
}

const char* process_kind_name(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
{
    switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
        return "browser process ended";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        return "page's process ended";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
        return "page's process does not respond";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED:
        return "frame's process ended";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED:
        return "utility process ended";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_SANDBOX_HELPER_PROCESS_EXITED:
        return "sandbox helper ended";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED:
        return "GPU process ended";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_PLUGIN_PROCESS_EXITED:
    case COREWEBVIEW2_PROCESS_FAILED_KIND_PPAPI_BROKER_PROCESS_EXITED:
        return "plug-in process ended";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED:
        break;
    }
    return "unknown process ended";
}

} // namespace

void Shell::Impl::set_up_view()
{
    if (FAILED(controller->get_CoreWebView2(view.put())) || !view) {
        fail("the WebView2 Runtime " + install.version + " gave no web view");
        return;
    }
    log("web view ready: WebView2 Runtime " + install.version + " (" + std::string(install.kind) +
        "), after " + std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts"));
    set_up_controller();
    set_up_settings();
    subscribe_to_view();
    add_bridge_script();
}

/// The view's background, its refusal of dropped files, and its place in the window.
void Shell::Impl::set_up_controller()
{
    const unsigned rgb = options.background;
    if (auto second = controller.as<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
        const COREWEBVIEW2_COLOR colour{255, static_cast<BYTE>((rgb >> 16) & 0xFF),
                                        static_cast<BYTE>((rgb >> 8) & 0xFF),
                                        static_cast<BYTE>(rgb & 0xFF)};
        (void)second->put_DefaultBackgroundColor(colour);
    }
    if (auto fourth = controller.as<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4)) {
        // A file dropped on the window is never opened by the web view.
        (void)fourth->put_AllowExternalDrop(FALSE);
    }
    fit_view();
    if (window != nullptr && ::IsIconic(window)) {
        set_view_visible(false);
    }
}

/// No browser furniture: no dev tools, menus, zoom, autofill or swipes (dev tools and
/// menus only when the options ask for them).
void Shell::Impl::set_up_settings()
{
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
}

/// The page's requests, its messages, navigations, new windows and a failed browser
/// process, each to its handler.
void Shell::Impl::subscribe_to_view()
{
    EventRegistrationToken token{};
    (void)view->AddWebResourceRequestedFilter(kRequestFilter,
                                              COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    (void)view->add_WebResourceRequested(
        win::guarded_handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                             ICoreWebView2WebResourceRequestedEventArgs*>(
            IID_ICoreWebView2WebResourceRequestedEventHandler, this,
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                answer_request(args);
                return S_OK;
            })
            .get(),
        &token);
    (void)view->add_WebMessageReceived(
        win::guarded_handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                             ICoreWebView2WebMessageReceivedEventArgs*>(
            IID_ICoreWebView2WebMessageReceivedEventHandler, this,
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                handle_message(args);
                return S_OK;
            })
            .get(),
        &token);
    (void)view->add_NavigationStarting(
        win::guarded_handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                             ICoreWebView2NavigationStartingEventArgs*>(
            IID_ICoreWebView2NavigationStartingEventHandler, this,
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                // The window shows the page and nothing else.
                LPWSTR uri = nullptr;
                const std::string target =
                    SUCCEEDED(args->get_Uri(&uri)) ? win::narrow(win::take_co_string(uri)) : "";
                if (!page_bridge::on_origin(target, kOrigin)) {
                    (void)args->put_Cancel(TRUE);
                    return S_OK;
                }
                UINT64 id = 0;
                if (!page_navigation && SUCCEEDED(args->get_NavigationId(&id))) {
                    page_navigation = id;
                }
                return S_OK;
            })
            .get(),
        &token);
    (void)view->add_NavigationCompleted(
        win::guarded_handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                             ICoreWebView2NavigationCompletedEventArgs*>(
            IID_ICoreWebView2NavigationCompletedEventHandler, this,
            [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
                on_navigation_completed(args);
                return S_OK;
            })
            .get(),
        &token);
    (void)view->add_NewWindowRequested(
        win::guarded_handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                             ICoreWebView2NewWindowRequestedEventArgs*>(
            IID_ICoreWebView2NewWindowRequestedEventHandler, this,
            [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                // The launcher has one window; a web address opens in the player's browser,
                // from a posted task: the shell's start can run a message loop of its own,
                // which must not run inside the runtime's event.
                (void)args->put_Handled(TRUE);
                LPWSTR uri = nullptr;
                if (SUCCEEDED(args->get_Uri(&uri))) {
                    post([target = win::narrow(win::take_co_string(uri))] {
                        (void)Shell::open_url(target);
                    });
                }
                return S_OK;
            })
            .get(),
        &token);
    (void)view->add_ProcessFailed(
        win::guarded_handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                             ICoreWebView2ProcessFailedEventArgs*>(
            IID_ICoreWebView2ProcessFailedEventHandler, this,
            [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                on_process_failed(args);
                return S_OK;
            })
            .get(),
        &token);
}

void Shell::Impl::add_bridge_script()
{
    // The page is loaded only once the bridge script is in place: the runtime applies a
    // script to documents created after its registration has completed, and a page
    // without the bridge could never ask to be shown.
    const std::wstring script = win::widen(bridge_script(kTransport));
    const HRESULT added = view->AddScriptToExecuteOnDocumentCreated(
        script.c_str(),
        win::guarded_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                             HRESULT, LPCWSTR>(
            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, this,
            [this](HRESULT result, LPCWSTR) -> HRESULT {
                if (FAILED(result)) {
                    fail("the WebView2 Runtime " + install.version +
                         " did not take the launcher's page script (" + win::hresult_text(result) +
                         ")");
                } else {
                    // The set-up step runs once the page is loading, and may show a box.
                    post([this] { navigate(); });
                }
                return S_OK;
            })
            .get());
    if (FAILED(added)) {
        fail("the WebView2 Runtime " + install.version +
             " did not take the launcher's page script (" + win::hresult_text(added) + ")");
    }
}

void Shell::Impl::navigate()
{
    if (!view || closing) {
        return;
    }
    // Hidden until the page shows it, or the bound on waiting for that runs out.
    navigated_at = Clock::now();
    start_timer(kShowTimer, kLoadBound);
    const HRESULT started = view->Navigate(kPageUrl);
    if (FAILED(started)) {
        fail("the WebView2 Runtime " + install.version + " could not load the launcher's page (" +
             win::hresult_text(started) + ")");
        return;
    }
    if (hooks.ready) {
        hooks.ready();
    }
}

void Shell::Impl::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args)
{
    UINT64 id = 0;
    if (!page_navigation || FAILED(args->get_NavigationId(&id)) || id != *page_navigation ||
        shown) {
        return;
    }
    BOOL success = FALSE;
    (void)args->get_IsSuccess(&success);
    if (success != FALSE) {
        page_loaded = true;
        start_timer(kShowTimer, kShowBound);
        return;
    }
    COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
    (void)args->get_WebErrorStatus(&status);
    // Nothing of the page would show: the player gets the reason instead of a blank window.
    fail("the WebView2 Runtime " + install.version +
         " could not load the launcher's page (web error " +
         std::to_string(static_cast<int>(status)) + ")");
}

void Shell::Impl::on_process_failed(ICoreWebView2ProcessFailedEventArgs* args)
{
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
    (void)args->get_ProcessFailedKind(&kind);
    if (closing) {
        return;
    }
    const std::string what = std::string("the web view's ") + process_kind_name(kind) + " (kind " +
                             std::to_string(static_cast<int>(kind)) + ")";
    switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
        // Every web view of this environment is gone with it.
        fail("the WebView2 Runtime " + install.version + " ended unexpectedly");
        return;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        // A blank window otherwise; the page starts over and picks up the running
        // launcher's state through its commands.
        log(what + "; reloading the page");
        if (view) {
            (void)view->Reload();
        }
        return;
    default:
        // The GPU and utility processes come back by themselves, and an unresponsive
        // page is reported again every few seconds while it stays so: reloading on
        // those would only interrupt a page that may still recover.
        log(what);
        return;
    }
}

void Shell::Impl::on_page_shown()
{
    if (!shown) {
        log("the page asked to be shown after " +
            std::to_string(win::milliseconds_since(navigated_at)) + " ms");
    }
    show();
}

void Shell::Impl::on_show_bound()
{
    if (shown || closing || failure) {
        return;
    }
    log("the page did not ask to be shown within " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(page_loaded ? kShowBound : kLoadBound)
                .count()) +
        " s; showing the window as it is");
    show();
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
    win::ComPtr<IStream> stream = win::ComPtr<IStream>::adopt(::SHCreateMemStream(
        reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
    win::ComPtr<ICoreWebView2WebResourceResponse> answer;
    if (environment && SUCCEEDED(environment->CreateWebResourceResponse(
                           stream.get(), status, reason, headers.c_str(), answer.put()))) {
        (void)args->put_Response(answer.get());
    }
}

void Shell::Impl::send_to_page(const std::string& text)
{
    if (view) {
        const std::wstring wide = win::widen(text);
        (void)view->PostWebMessageAsString(wide.c_str());
    }
}

void Shell::Impl::handle_message(ICoreWebView2WebMessageReceivedEventArgs* args)
{
    LPWSTR source = nullptr;
    LPWSTR raw = nullptr;
    const std::string from =
        SUCCEEDED(args->get_Source(&source)) ? win::narrow(win::take_co_string(source)) : "";
    const std::string text = SUCCEEDED(args->TryGetWebMessageAsString(&raw))
                                 ? win::narrow(win::take_co_string(raw))
                                 : "";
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
        log("a page message was refused: " + call.error());
        reply(call.error());
        return;
    }
    const std::string done(page_bridge::kDone);
    switch (call->op) {
    case page_bridge::Op::invoke:
        // A command may start a program (with the system's consent prompt) or open a
        // dialog: it runs from a posted task, never inside the runtime's event.
        post([this, command = std::move(call->command), args = std::move(call->args),
              reply = std::move(reply)]() mutable {
            hooks.invoke(command, std::move(args), std::move(reply));
        });
        break;
    case page_bridge::Op::show:
        on_page_shown();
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
        // The dialog runs a message loop of its own: never inside the runtime's event.
        post([this, start = std::move(call->start), reply = std::move(reply)]() mutable {
            pick_folder(start, std::move(reply));
        });
        break;
    }
}

} // namespace orvane::platform
