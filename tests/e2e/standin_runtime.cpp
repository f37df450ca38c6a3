// A stand-in for the WebView2 runtime's client DLL (EmbeddedBrowserWebView.dll), so that
// the launcher's Windows shell runs under Wine, which has no runtime. It answers the
// environment, controller and web-view calls the shell makes, and plays a page: once
// the shell navigates, it requests files of the page's origin, tries to navigate away,
// sends the bridge's messages (also malformed ones and one from another origin), and
// finally closes the window. Everything it sees is written, one line per observation,
// to the file named by ORVANE_STANDIN_LOG, which the test compares.
#include "platform/windows/com.hpp"

#include <WebView2.h>
#include <objbase.h>
#include <shlwapi.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring& text)
{
    if (text.empty()) {
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                          nullptr);
    return out;
}

LPWSTR co_string(const std::wstring& text)
{
    auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    std::wmemcpy(out, text.c_str(), text.size() + 1);
    return out;
}

void note(const std::string& line)
{
    wchar_t path[MAX_PATH] = {};
    if (::GetEnvironmentVariableW(L"ORVANE_STANDIN_LOG", path, MAX_PATH) == 0) {
        return;
    }
    if (FILE* file = ::_wfopen(path, L"ab")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

/// Stand-in objects count references and answer IUnknown as the shell's own do.
using orvane::platform::win::Object;

// The calls the shell does not make answer "not implemented".
#define UNUSED(name, ...) \
    HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }

class Response final : public Object<ICoreWebView2WebResourceResponse> {
public:
    Response(IStream* content, int status, std::wstring headers)
        : Object(IID_ICoreWebView2WebResourceResponse), m_status(status), m_headers(std::move(headers))
    {
        if (content != nullptr) {
            STATSTG stat{};
            content->Stat(&stat, STATFLAG_NONAME);
            m_body.resize(static_cast<std::size_t>(stat.cbSize.QuadPart));
            ULONG read = 0;
            LARGE_INTEGER start{};
            content->Seek(start, STREAM_SEEK_SET, nullptr);
            content->Read(m_body.data(), static_cast<ULONG>(m_body.size()), &read);
        }
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override
    {
        *status = m_status;
        return S_OK;
    }
    UNUSED(get_Content, IStream**)
    UNUSED(put_Content, IStream*)
    UNUSED(get_Headers, ICoreWebView2HttpResponseHeaders**)
    UNUSED(put_StatusCode, int)
    UNUSED(get_ReasonPhrase, LPWSTR*)
    UNUSED(put_ReasonPhrase, LPCWSTR)

    int m_status;
    std::wstring m_headers;
    std::string m_body;
};

class Request final : public Object<ICoreWebView2WebResourceRequest> {
public:
    explicit Request(std::wstring uri) : Object(IID_ICoreWebView2WebResourceRequest), m_uri(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override
    {
        *uri = co_string(m_uri);
        return S_OK;
    }
    UNUSED(put_Uri, LPCWSTR)
    UNUSED(get_Method, LPWSTR*)
    UNUSED(put_Method, LPCWSTR)
    UNUSED(get_Content, IStream**)
    UNUSED(put_Content, IStream*)
    UNUSED(get_Headers, ICoreWebView2HttpRequestHeaders**)

private:
    std::wstring m_uri;
};

class RequestArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
public:
    explicit RequestArgs(std::wstring uri)
        : Object(IID_ICoreWebView2WebResourceRequestedEventArgs), m_request(new Request(std::move(uri)))
    {
    }
    ~RequestArgs() override
    {
        m_request->Release();
        if (m_response != nullptr) {
            m_response->Release();
        }
    }
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override
    {
        m_request->AddRef();
        *request = m_request;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override
    {
        response->AddRef();
        m_response = static_cast<Response*>(response);
        return S_OK;
    }
    UNUSED(get_Response, ICoreWebView2WebResourceResponse**)
    UNUSED(GetDeferral, ICoreWebView2Deferral**)
    UNUSED(get_ResourceContext, COREWEBVIEW2_WEB_RESOURCE_CONTEXT*)

    Request* m_request;
    Response* m_response = nullptr;
};

class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    MessageArgs(std::wstring source, std::wstring text)
        : Object(IID_ICoreWebView2WebMessageReceivedEventArgs), m_source(std::move(source)), m_text(std::move(text))
    {
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override
    {
        *value = co_string(m_source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override
    {
        *value = co_string(m_text);
        return S_OK;
    }
    UNUSED(get_WebMessageAsJson, LPWSTR*)

private:
    std::wstring m_source;
    std::wstring m_text;
};

class NavigationArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
public:
    explicit NavigationArgs(std::wstring uri) : Object(IID_ICoreWebView2NavigationStartingEventArgs), m_uri(std::move(uri))
    {
    }
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override
    {
        *uri = co_string(m_uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override
    {
        m_cancel = cancel;
        return S_OK;
    }
    UNUSED(get_IsUserInitiated, BOOL*)
    UNUSED(get_IsRedirected, BOOL*)
    UNUSED(get_RequestHeaders, ICoreWebView2HttpRequestHeaders**)
    UNUSED(get_Cancel, BOOL*)
    UNUSED(get_NavigationId, UINT64*)

    std::wstring m_uri;
    BOOL m_cancel = FALSE;
};

constexpr const wchar_t* kOwn = L"https://orvane.localhost";

class View final : public Object<ICoreWebView2> {
public:
    explicit View(HWND parent) : Object(IID_ICoreWebView2), m_parent(parent) {}
    ~View() override
    {
        for (IUnknown* handler : {static_cast<IUnknown*>(m_requests), static_cast<IUnknown*>(m_messages),
                                  static_cast<IUnknown*>(m_navigations)}) {
            if (handler != nullptr) {
                handler->Release();
            }
        }
    }

    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override
    {
        const std::wstring text = script;
        note(std::string("script: shared part ") + (text.find(L"const installBridge") != std::wstring::npos ? "yes" : "no") +
             ", WebView2 transport " + (text.find(L"window.chrome.webview") != std::wstring::npos ? "yes" : "no"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                            const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override
    {
        note("filter: " + narrow(uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                       EventRegistrationToken*) override
    {
        return keep(m_requests, handler);
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                     EventRegistrationToken*) override
    {
        return keep(m_messages, handler);
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                     EventRegistrationToken*) override
    {
        return keep(m_navigations, handler);
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override
    {
        // Replies only: events the launcher may send meanwhile are not this play's.
        if (text[0] == L'r') {
            note("page got: " + narrow(text));
            ++m_replies;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler*,
                                                     EventRegistrationToken*) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler*, EventRegistrationToken*) override
    {
        return S_OK;
    }
    UNUSED(get_Settings, ICoreWebView2Settings**)
    UNUSED(Reload)
    UNUSED(get_Source, LPWSTR*)
    UNUSED(NavigateToString, LPCWSTR)
    UNUSED(remove_NavigationStarting, EventRegistrationToken)
    UNUSED(add_ContentLoading, ICoreWebView2ContentLoadingEventHandler*, EventRegistrationToken*)
    UNUSED(remove_ContentLoading, EventRegistrationToken)
    UNUSED(add_SourceChanged, ICoreWebView2SourceChangedEventHandler*, EventRegistrationToken*)
    UNUSED(remove_SourceChanged, EventRegistrationToken)
    UNUSED(add_HistoryChanged, ICoreWebView2HistoryChangedEventHandler*, EventRegistrationToken*)
    UNUSED(remove_HistoryChanged, EventRegistrationToken)
    UNUSED(add_NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*)
    UNUSED(remove_NavigationCompleted, EventRegistrationToken)
    UNUSED(add_FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*)
    UNUSED(remove_FrameNavigationStarting, EventRegistrationToken)
    UNUSED(add_FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*)
    UNUSED(remove_FrameNavigationCompleted, EventRegistrationToken)
    UNUSED(add_ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler*, EventRegistrationToken*)
    UNUSED(remove_ScriptDialogOpening, EventRegistrationToken)
    UNUSED(add_PermissionRequested, ICoreWebView2PermissionRequestedEventHandler*, EventRegistrationToken*)
    UNUSED(remove_PermissionRequested, EventRegistrationToken)
    UNUSED(remove_ProcessFailed, EventRegistrationToken)
    UNUSED(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
    UNUSED(ExecuteScript, LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*)
    UNUSED(CapturePreview, COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
           ICoreWebView2CapturePreviewCompletedHandler*)
    UNUSED(PostWebMessageAsJson, LPCWSTR)
    UNUSED(remove_WebMessageReceived, EventRegistrationToken)
    UNUSED(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*)
    UNUSED(get_BrowserProcessId, UINT32*)
    UNUSED(get_CanGoBack, BOOL*)
    UNUSED(get_CanGoForward, BOOL*)
    UNUSED(GoBack)
    UNUSED(GoForward)
    UNUSED(GetDevToolsProtocolEventReceiver, LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**)
    UNUSED(Stop)
    UNUSED(remove_NewWindowRequested, EventRegistrationToken)
    UNUSED(add_DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler*, EventRegistrationToken*)
    UNUSED(remove_DocumentTitleChanged, EventRegistrationToken)
    UNUSED(get_DocumentTitle, LPWSTR*)
    UNUSED(AddHostObjectToScript, LPCWSTR, VARIANT*)
    UNUSED(RemoveHostObjectFromScript, LPCWSTR)
    UNUSED(OpenDevToolsWindow)
    UNUSED(add_ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler*,
           EventRegistrationToken*)
    UNUSED(remove_ContainsFullScreenElementChanged, EventRegistrationToken)
    UNUSED(get_ContainsFullScreenElement, BOOL*)
    UNUSED(remove_WebResourceRequested, EventRegistrationToken)
    UNUSED(RemoveWebResourceRequestedFilter, const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT)
    UNUSED(add_WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler*, EventRegistrationToken*)
    UNUSED(remove_WindowCloseRequested, EventRegistrationToken)

    /// One step of the page's play; called on the window's thread by a timer.
    void step();

private:
    template <class H>
    static HRESULT keep(H*& slot, H* handler)
    {
        handler->AddRef();
        slot = handler;
        return S_OK;
    }
    void request(const std::wstring& path);
    void navigate_to(const std::wstring& uri);
    void message(const std::wstring& source, const std::wstring& text);

    HWND m_parent;
    ICoreWebView2WebResourceRequestedEventHandler* m_requests = nullptr;
    ICoreWebView2WebMessageReceivedEventHandler* m_messages = nullptr;
    ICoreWebView2NavigationStartingEventHandler* m_navigations = nullptr;
    int m_step = 0;
    int m_waits = 0;
    int m_replies = 0;
    std::string m_index;
};

View* g_view = nullptr;

void CALLBACK on_timer(HWND, UINT, UINT_PTR timer, DWORD)
{
    if (g_view == nullptr) {
        ::KillTimer(nullptr, timer);
        return;
    }
    g_view->step();
}

HRESULT View::Navigate(LPCWSTR uri)
{
    note("navigate: " + narrow(uri));
    g_view = this;
    AddRef();
    ::SetTimer(nullptr, 0, 20, &on_timer);
    return S_OK;
}

void View::request(const std::wstring& path)
{
    auto* args = new RequestArgs(kOwn + path);
    m_requests->Invoke(this, args);
    if (args->m_response == nullptr) {
        note("GET " + narrow(path) + " -> no response");
    } else {
        const std::wstring& headers = args->m_response->m_headers;
        const bool html = headers.find(L"Content-Type: text/html") != std::wstring::npos;
        const bool csp = headers.find(L"Content-Security-Policy: ") != std::wstring::npos;
        if (path == L"/") {
            m_index = args->m_response->m_body;
        }
        note("GET " + narrow(path) + " -> " + std::to_string(args->m_response->m_status) + (html ? " html" : "") +
             (csp ? " with CSP" : "") + (args->m_response->m_body == m_index ? ", the page" : ""));
    }
    args->Release();
}

void View::navigate_to(const std::wstring& uri)
{
    auto* args = new NavigationArgs(uri);
    m_navigations->Invoke(this, args);
    note("navigation to " + narrow(uri) + (args->m_cancel ? " cancelled" : " allowed"));
    args->Release();
}

void View::message(const std::wstring& source, const std::wstring& text)
{
    auto* args = new MessageArgs(source, text);
    m_messages->Invoke(this, args);
    args->Release();
}

void View::step()
{
    // Replies to invoke arrive later, from the command workers through post(): the page
    // waits for every reply before it closes the window.
    constexpr int kMessages = 7;
    switch (m_step++) {
    case 0:
        request(L"/");
        request(L"/no/such/page");
        request(L"/assets/../index.html?x=1#top");
        break;
    case 1:
        navigate_to(L"https://example.com/");
        navigate_to(L"https://orvane.localhost.example.com/");
        navigate_to(std::wstring(kOwn) + L"/settings");
        break;
    case 2:
        message(L"https://example.com/", L"1:{\"op\":\"show\"}");
        message(kOwn + std::wstring(L"/"), L"2:{\"op\":\"show\"}");
        note(std::string("visible: ") + (::IsWindowVisible(m_parent) ? "yes" : "no"));
        message(kOwn + std::wstring(L"/"), L"3:not json");
        message(kOwn + std::wstring(L"/"), L"4:{\"op\":\"launch\"}");
        message(kOwn + std::wstring(L"/"), L"no id");
        message(kOwn + std::wstring(L"/"), L"5:{\"op\":\"toggle_maximize\"}");
        message(kOwn + std::wstring(L"/"), L"6:{\"op\":\"invoke\",\"command\":\"no_such_command\"}");
        message(kOwn + std::wstring(L"/"), L"7:{\"op\":\"minimize\"}");
        note(std::string("minimised: ") + (::IsIconic(m_parent) ? "yes" : "no"));
        break;
    default:
        if (m_replies < kMessages && ++m_waits < 500) {
            --m_step;
            break;
        }
        message(kOwn + std::wstring(L"/"), L"8:{\"op\":\"close\"}");
        g_view = nullptr;
        Release();
        break;
    }
}

class Controller final : public Object<ICoreWebView2Controller> {
public:
    explicit Controller(HWND parent) : Object(IID_ICoreWebView2Controller), m_view(new View(parent)) {}
    ~Controller() override { m_view->Release(); }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override
    {
        m_view->AddRef();
        *view = m_view;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override
    {
        if (!m_sized) {
            m_sized = true;
            note("bounds: " + std::to_string(bounds.right - bounds.left) + "x" + std::to_string(bounds.bottom - bounds.top));
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Close() override
    {
        note("closed");
        return S_OK;
    }
    UNUSED(get_IsVisible, BOOL*)
    UNUSED(put_IsVisible, BOOL)
    UNUSED(get_Bounds, RECT*)
    UNUSED(get_ZoomFactor, double*)
    UNUSED(put_ZoomFactor, double)
    UNUSED(add_ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler*, EventRegistrationToken*)
    UNUSED(remove_ZoomFactorChanged, EventRegistrationToken)
    UNUSED(SetBoundsAndZoomFactor, RECT, double)
    UNUSED(add_MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler*, EventRegistrationToken*)
    UNUSED(remove_MoveFocusRequested, EventRegistrationToken)
    UNUSED(add_GotFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
    UNUSED(remove_GotFocus, EventRegistrationToken)
    UNUSED(add_LostFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
    UNUSED(remove_LostFocus, EventRegistrationToken)
    UNUSED(add_AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*)
    UNUSED(remove_AcceleratorKeyPressed, EventRegistrationToken)
    UNUSED(get_ParentWindow, HWND*)
    UNUSED(put_ParentWindow, HWND)

private:
    View* m_view;
    bool m_sized = false;
};

class Environment final : public Object<ICoreWebView2Environment> {
public:
    Environment() : Object(IID_ICoreWebView2Environment) {}
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override
    {
        auto* controller = new Controller(parent);
        handler->Invoke(S_OK, controller);
        controller->Release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override
    {
        *response = new Response(content, status, headers != nullptr ? headers : L"");
        return S_OK;
    }
    UNUSED(get_BrowserVersionString, LPWSTR*)
    UNUSED(add_NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler*,
           EventRegistrationToken*)
    UNUSED(remove_NewBrowserVersionAvailable, EventRegistrationToken)
};

} // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    BOOL, int runtime_type, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler)
{
    ICoreWebView2EnvironmentOptions* settings = nullptr;
    std::string arguments = "none";
    std::string version = "none";
    if (options != nullptr &&
        SUCCEEDED(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions, reinterpret_cast<void**>(&settings)))) {
        LPWSTR text = nullptr;
        if (SUCCEEDED(settings->get_AdditionalBrowserArguments(&text))) {
            arguments = narrow(text);
            ::CoTaskMemFree(text);
        }
        if (SUCCEEDED(settings->get_TargetCompatibleBrowserVersion(&text))) {
            version = narrow(text);
            ::CoTaskMemFree(text);
        }
        settings->Release();
    }
    const std::wstring folder = user_data_folder != nullptr ? user_data_folder : L"";
    const std::size_t slash = folder.find_last_of(L'\\');
    note("environment: runtime type " + std::to_string(runtime_type) + ", profile folder ...\\" +
         narrow(slash == std::wstring::npos ? folder : folder.substr(slash + 1)) + ", arguments " + arguments +
         ", target version " + version);
    auto* environment = new Environment();
    handler->Invoke(S_OK, environment);
    environment->Release();
    return S_OK;
}
