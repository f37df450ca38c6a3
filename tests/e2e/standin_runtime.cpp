// A stand-in for the WebView2 runtime's client DLL (EmbeddedBrowserWebView.dll), so that
// the launcher's Windows shell runs under Wine, which has no runtime. It holds the shell
// to the runtime's documented contract where a kinder stand-in would hide a fault:
//   - completions and events run later, from the creating thread's message loop, never
//     inside the call that started them;
//   - a call from any other thread answers RPC_E_WRONG_THREAD;
//   - a script added for new documents applies only to documents created after its
//     registration has completed;
//   - a browser data folder is held by its browser until a moment after the last web
//     view of that browser has closed (or its host process has died), and creating an
//     environment on it meanwhile answers ERROR_INVALID_STATE; BrowserProcessExited is
//     raised once it is free.
// It also plays a page, chosen by ORVANE_STANDIN_PLAY (see Play below), and can answer
// creation with chosen results (ORVANE_STANDIN_ENVIRONMENT, ORVANE_STANDIN_CONTROLLER: a
// comma-separated list of results, one per attempt, then S_OK; a "+" after the last one
// repeats it). ORVANE_STANDIN_EXIT_MS is how long its browser takes to end (default 300);
// with ORVANE_STANDIN_LINGER_MS its browser never says it has ended and still holds the
// folder when the next launcher first asks for it, letting go that long after. With
// ORVANE_STANDIN_OLD_RUNTIME=1 it plays a runtime older than BrowserProcessExited (before
// ICoreWebView2Environment5): its browser is a real process, msedgewebview2.exe beside
// the version folder's DLL (standin_browser.cpp), which ends EXIT_MS after the last web
// view closed.
// Everything it sees is written, one line per observation, to the file named by
// ORVANE_STANDIN_LOG, which the tests compare.
#include "platform/windows/com.hpp"

#include <WebView2.h>
#include <objbase.h>
#include <shlwapi.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using orvane::platform::win::co_string;
using orvane::platform::win::ComPtr;
using orvane::platform::win::narrow;
using orvane::platform::win::Object;
using orvane::platform::win::widen;

// An unset variable, an empty one and a value too long for the buffer all come back as an empty
// string. For a long value the call returns the size it needs, which is over 1024, so the text is
// dropped rather than cut short. Callers treat the empty string as "use the default".
std::string env(const wchar_t* name)
{
    wchar_t value[1024] = {};
    const DWORD size = ::GetEnvironmentVariableW(name, value, 1024);
    return size > 0 && size < 1024 ? narrow(value) : std::string();
}

// Appends one line and closes the file again at once, so the lines written so far survive a
// launcher that is killed, and a restarted launcher adds to the same log. Without
// ORVANE_STANDIN_LOG nothing is written.
void note(const std::string& line)
{
    const std::wstring path = widen(env(L"ORVANE_STANDIN_LOG"));
    if (path.empty()) {
        return;
    }
    if (FILE* file = ::_wfopen(path.c_str(), L"ab")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

// Gives the log a stable spelling of a result: S_OK by name, the rest as eight hex digits, so
// ERROR_INVALID_STATE (5023, or 0x139F) appears as 0x8007139F. That takes eleven characters with
// the terminator, within the sixteen of the buffer.
std::string result_text(HRESULT result)
{
    if (result == S_OK) {
        return "S_OK";
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
    return text;
}

/// Answers for successive creation attempts, from a variable such as "0x8007139F,0x800700AA+".
class Answers {
public:
    // Splits the list at its commas. "0x8007139F,0x800700AA+" gives two results and sets m_repeat,
    // so the attempts get the first, then the second from there on. An empty item parses as 0,
    // which is S_OK: ",0x800700AA" lets the first attempt succeed and fails the second.
    explicit Answers(const std::string& list)
    {
        std::size_t at = 0;
        while (at < list.size()) {
            std::size_t end = list.find(',', at);
            std::string item =
                list.substr(at, end == std::string::npos ? std::string::npos : end - at);
            // The plus sign has to go before the number is parsed, but its effect is on the whole
            // list: it is the last result that next() repeats, whichever item carried the sign.
            if (!item.empty() && item.back() == '+') {
                item.pop_back();
                m_repeat = true;
            }
            // Parsed as unsigned because failure codes have the top bit set: 0x8007139F is too
            // large for a signed 32-bit long and would be clamped by strtol.
            m_results.push_back(static_cast<HRESULT>(std::strtoul(item.c_str(), nullptr, 16)));
            at = end == std::string::npos ? list.size() : end + 1;
        }
    }
    // Hands out the listed results in order, one per call. When they are used up it repeats the
    // last one if the list asked for that, and otherwise answers S_OK; an empty list therefore
    // means success from the first attempt.
    HRESULT next()
    {
        if (m_next < m_results.size()) {
            return m_results[m_next++];
        }
        return m_repeat && !m_results.empty() ? m_results.back() : S_OK;
    }

private:
    std::vector<HRESULT> m_results;
    std::size_t m_next = 0;
    bool m_repeat = false;
};

// The runtime's state in this process. All of it belongs to the thread that created the
// first environment (the window's thread), as the real runtime's objects do.
DWORD g_ui_thread = 0;
// The message-only window whose queue carries the tasks of later(). It belongs to the thread in
// g_ui_thread, so nothing queued runs until that thread pumps its messages.
HWND g_queue = nullptr;
// Delayed tasks by timer id. An entry lives from later() until queue_proc takes it out to run it.
std::map<UINT_PTR, std::function<void()>> g_timers;
UINT_PTR g_next_timer = 1;
// These counters run for the life of the process and start at 1 for the first attempt. The number
// goes into the log, and the first environment attempt also records the options and the folder.
int g_environment_attempts = 0;
int g_controller_attempts = 0;
// Both lists are built in start_runtime() and shared by all environments of the process, so a
// second environment goes on where the first one stopped in the controller list.
Answers* g_environment_answers = nullptr;
Answers* g_controller_answers = nullptr;

// A message in the WM_APP range, which Windows leaves to applications. Its lparam is a pointer to
// a heap-allocated task, and whoever receives the message owns that task.
constexpr UINT kRunLater = WM_APP + 7;

/// Runs `task` from the window thread's message loop, after `delay_ms` at the earliest.
void later(std::function<void()> task, UINT delay_ms = 0)
{
    // Without a delay the task travels as a posted message, so such tasks run in the order they
    // were queued. With a delay it waits in g_timers, since a timer message carries just an id.
    if (delay_ms == 0) {
        ::PostMessageW(g_queue, kRunLater, 0,
                       reinterpret_cast<LPARAM>(new std::function<void()>(std::move(task))));
        return;
    }
    // Ids count up from 1 and are not reused, so a late message of an earlier timer cannot pick up
    // a newer task. The task is stored before its timer is started.
    const UINT_PTR id = g_next_timer++;
    g_timers[id] = std::move(task);
    ::SetTimer(g_queue, id, delay_ms, nullptr);
}

// Runs what later() queued. Both branches own their task while it runs, so whatever it captured is
// released when it has finished.
LRESULT CALLBACK queue_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == kRunLater) {
        std::unique_ptr<std::function<void()>> task(
            reinterpret_cast<std::function<void()>*>(lparam));
        (*task)();
        return 0;
    }
    // Windows timers repeat until they are killed, so the timer is stopped before its task runs;
    // otherwise a task that pumps messages could see its own timer fire again.
    if (message == WM_TIMER) {
        ::KillTimer(hwnd, wparam);
        auto found = g_timers.find(wparam);
        // Killing a timer does not remove a WM_TIMER that is already in the queue, so an id
        // without a task is ignored.
        if (found != g_timers.end()) {
            // The task is moved out and its entry erased before the call, because the task may
            // itself call later() and change the map, or pump messages and come back here.
            auto task = std::move(found->second);
            g_timers.erase(found);
            task();
        }
        return 0;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

/// Whether the caller is on the runtime's thread; a call from elsewhere is noted.
bool on_ui_thread(const char* call)
{
    if (::GetCurrentThreadId() == g_ui_thread) {
        return true;
    }
    note(std::string("wrong thread: ") + call);
    return false;
}

// Returns from the function it is used in, so it fits just in functions that return an HRESULT,
// and belongs ahead of anything that touches shared state: none of the globals or objects here is
// locked.
#define UI_THREAD_ONLY(call)                                                                       \
    if (!on_ui_thread(call)) {                                                                     \
        return RPC_E_WRONG_THREAD;                                                                 \
    }

// The calls the shell does not make answer "not implemented".
#define UNUSED(name, ...)                                                                          \
    HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override                                           \
    {                                                                                              \
        return E_NOTIMPL;                                                                          \
    }

/// An address inside this DLL, for finding its own file.
void start_runtime_marker()
{
}

// ---------------------------------------------------------------------------------------
// The browser data folder: held by a browser (this process's or another's) from the
// environment's creation until a moment after its last web view closed, or its host died.
// The lock file holds "<pid of the host> <tick count when it is free, 0 while in use>
// <how long a lingering browser holds it after the next host first asks, or 0>".

constexpr const wchar_t* kLockName = L"\\standin-browser.lock";

// Taken from the first environment attempt and kept for later ones. The lock file is in this
// folder, so write_lock() and folder_held() depend on it being set first.
std::wstring g_folder;
// How long the browser takes to end after its last web view has closed, and also how long the
// folder stays held after a host is found dead.
UINT g_exit_ms = 300;
// Zero means the browser ends normally; any other value makes closed_one() leave a lingering lock
// behind instead of announcing the exit.
UINT g_linger_ms = 0;
bool g_old_runtime = false;

bool process_alive(DWORD pid)
{
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // A process that cannot be opened counts as ended.
    if (process == nullptr) {
        return false;
    }
    DWORD code = 0;
    // Opening the process is not proof that it runs: its object stays as long as somebody holds a
    // handle to it. The exit code tells the two apart, being STILL_ACTIVE until the process ends.
    const bool alive = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return alive;
}

// Replaces the whole record. "pid 0 0" means in use, "pid 0 2000" a browser that lingers 2000 ms
// once somebody asks, and "pid 52000 0" a folder that is free from tick 52000 on. Tick counts run
// from the start of the system, so another process can compare them with its own.
void write_lock(DWORD pid, ULONGLONG free_at, UINT linger_ms = 0)
{
    if (FILE* file = ::_wfopen((g_folder + kLockName).c_str(), L"wb")) {
        std::fprintf(file, "%lu %llu %u", static_cast<unsigned long>(pid), free_at, linger_ms);
        std::fclose(file);
    }
}

/// Whether another browser still holds the folder.
bool folder_held()
{
    // The check can change the lock: the first question about a lingering browser, or about a host
    // that died, starts the countdown that later questions are measured against.
    unsigned long pid = 0;
    unsigned long long free_at = 0;
    unsigned linger_ms = 0;
    FILE* file = ::_wfopen((g_folder + kLockName).c_str(), L"rb");
    // No lock file means that no browser has the folder.
    if (file == nullptr) {
        return false;
    }
    const int read = std::fscanf(file, "%lu %llu %u", &pid, &free_at, &linger_ms);
    std::fclose(file);
    // A record that does not parse holds nothing, and neither does one written by this very
    // process, so a second environment in the same launcher is not refused here.
    if (read != 3 || pid == ::GetCurrentProcessId()) {
        return false;
    }
    if (free_at == 0) {
        // With a linger time of 2000 and a first question at tick 50000 the record becomes "pid
        // 52000 0". This call still says held; the next ones skip this branch, because the free
        // time is no longer 0, and compare with 52000. Rewriting the record is what keeps each
        // retry from starting the wait anew.
        if (linger_ms > 0) {
            write_lock(pid, ::GetTickCount64() + linger_ms);
            return true;
        }
        // The host is alive and has not closed its last web view, so the folder is simply in use.
        if (process_alive(pid)) {
            return true;
        }
        // Its host died without closing it: the browser notices and ends a moment later.
        write_lock(pid, ::GetTickCount64() + g_exit_ms);
        return true;
    }
    // An expired record may stay on disk: it holds nothing from its free tick on, and the next
    // environment overwrites it.
    return ::GetTickCount64() < free_at;
}

// ---------------------------------------------------------------------------------------
// Event arguments and the objects of a web resource request.

class Response final : public Object<ICoreWebView2WebResourceResponse> {
public:
    // Copies the body out of the stream at once, so the response does not keep the stream. Null
    // content leaves the body empty.
    Response(IStream* content, int status, std::wstring headers)
        : Object(IID_ICoreWebView2WebResourceResponse), m_status(status),
          m_headers(std::move(headers))
    {
        if (content != nullptr) {
            STATSTG stat{};
            // STATFLAG_NONAME leaves out the stream's name, which the caller would otherwise have
            // to free.
            content->Stat(&stat, STATFLAG_NONAME);
            m_body.resize(static_cast<std::size_t>(stat.cbSize.QuadPart));
            ULONG read = 0;
            // Reading starts at the current position, and a stream that has just been filled may
            // stand at its end, so it is moved back to the beginning first.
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
    // The header block as one text. View::request() searches it directly, as the header accessors
    // of this object are not implemented.
    std::wstring m_headers;
    std::string m_body;
};

// Carries the address alone; method, headers and content answer "not implemented", so a handler
// can decide by the address and nothing else.
class Request final : public Object<ICoreWebView2WebResourceRequest> {
public:
    explicit Request(std::wstring uri)
        : Object(IID_ICoreWebView2WebResourceRequest), m_uri(std::move(uri))
    {
    }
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

// Passed to the shell's resource handler, which reads the request and puts its response.
// View::request() then looks at m_response directly as soon as the handler has returned.
class RequestArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs> {
public:
    explicit RequestArgs(std::wstring uri)
        : Object(IID_ICoreWebView2WebResourceRequestedEventArgs),
          m_request(ComPtr<Request>::adopt(new Request(std::move(uri))))
    {
    }
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override
    {
        // The caller receives a reference of its own and releases it, while m_request keeps the
        // one held here.
        m_request->AddRef();
        *request = m_request.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override
    {
        // The response must not be null, and the cast below holds just for objects made by
        // Environment::CreateWebResourceResponse, the place where Response objects are created.
        response->AddRef();
        m_response = ComPtr<Response>::adopt(static_cast<Response*>(response));
        return S_OK;
    }
    UNUSED(get_Response, ICoreWebView2WebResourceResponse**)
    UNUSED(GetDeferral, ICoreWebView2Deferral**)
    UNUSED(get_ResourceContext, COREWEBVIEW2_WEB_RESOURCE_CONTEXT*)

    ComPtr<Request> m_request;
    // Stays null when the handler put no response, which View::request() writes to the log.
    ComPtr<Response> m_response;
};

// One message from the page: the text, and the address of the document it claims to come from. The
// play picks both, so it can send the shell a message from a foreign page.
class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
public:
    MessageArgs(std::wstring source, std::wstring text)
        : Object(IID_ICoreWebView2WebMessageReceivedEventArgs), m_source(std::move(source)),
          m_text(std::move(text))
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

// Serves both the page's own load and the navigations the play merely tries. The handler's verdict
// lands in m_cancel, which the view reads once the handler has returned.
class NavigationArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
public:
    NavigationArgs(std::wstring uri, UINT64 id)
        : Object(IID_ICoreWebView2NavigationStartingEventArgs), m_uri(std::move(uri)), m_id(id)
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
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override
    {
        *id = m_id;
        return S_OK;
    }
    UNUSED(get_IsUserInitiated, BOOL*)
    UNUSED(get_IsRedirected, BOOL*)
    UNUSED(get_RequestHeaders, ICoreWebView2HttpRequestHeaders**)
    UNUSED(get_Cancel, BOOL*)

    std::wstring m_uri;
    // The same number goes into the CompletedArgs of this navigation, so the shell can match the
    // two events.
    UINT64 m_id;
    BOOL m_cancel = FALSE;
};

// The outcome of one navigation, fixed when it is built. View::load() chooses success and status
// together, so the two agree.
class CompletedArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs> {
public:
    CompletedArgs(UINT64 id, BOOL success, COREWEBVIEW2_WEB_ERROR_STATUS status)
        : Object(IID_ICoreWebView2NavigationCompletedEventArgs), m_id(id), m_success(success),
          m_status(status)
    {
    }
    HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override
    {
        *success = m_success;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override
    {
        *status = m_status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override
    {
        *id = m_id;
        return S_OK;
    }

private:
    UINT64 m_id;
    BOOL m_success;
    COREWEBVIEW2_WEB_ERROR_STATUS m_status;
};

// Reports one failed process, of the kind that the "crash:" play took from its own name.
class FailedArgs final : public Object<ICoreWebView2ProcessFailedEventArgs> {
public:
    explicit FailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
        : Object(IID_ICoreWebView2ProcessFailedEventArgs), m_kind(kind)
    {
    }
    HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override
    {
        *kind = m_kind;
        return S_OK;
    }

private:
    COREWEBVIEW2_PROCESS_FAILED_KIND m_kind;
};

// Reports a normal exit with process id 0, because a browser whose exit is announced this way is
// not a real process here. The real one of an old runtime is watched by its process instead.
class ExitedArgs final : public Object<ICoreWebView2BrowserProcessExitedEventArgs> {
public:
    ExitedArgs() : Object(IID_ICoreWebView2BrowserProcessExitedEventArgs) {}
    HRESULT STDMETHODCALLTYPE
    get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* kind) override
    {
        *kind = COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_NORMAL;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) override
    {
        *id = 0;
        return S_OK;
    }
};

// ---------------------------------------------------------------------------------------
// The page the stand-in plays, chosen by ORVANE_STANDIN_PLAY:
//   bridge (default)  requests, navigations and every bridge message the shell answers,
//                     minimise and restore, then close;
//   show              asks to be shown and then waits (the test closes the window);
//   silent            never asks to be shown;
//   nav_fail          the page's navigation fails;
//   crash:<kind>      shows, then the runtime reports a failed process of that kind
//                     (COREWEBVIEW2_PROCESS_FAILED_KIND), then closes;
//   update            shows, learns the launcher's version from get_settings and, unless
//                     it is ORVANE_STANDIN_NEXT_VERSION, starts an update run (which
//                     replaces and restarts the launcher); the next build closes.

constexpr const wchar_t* kOwn = L"https://orvane.localhost";

// Plays the page. Navigate() and Reload() queue load(), which raises the navigation events,
// requests the document and, if the bridge script is registered, starts the play; step() then
// sends messages and re-queues itself through next(). Each queued task takes a reference on the
// view and gives it back at its end, so the view outlives what it has queued.
class View final : public Object<ICoreWebView2> {
public:
    View(HWND parent, DWORD browser)
        : Object(IID_ICoreWebView2), m_parent(parent), m_browser(browser),
          m_play(env(L"ORVANE_STANDIN_PLAY"))
    {
        // env() does not tell unset from empty, so both select the bridge play.
        if (m_play.empty()) {
            m_play = "bridge";
        }
    }

    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
    HRESULT STDMETHODCALLTYPE Reload() override;
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override
    {
        UI_THREAD_ONLY("AddScriptToExecuteOnDocumentCreated");
        // Copied because the caller's text need not outlive this call, while the task below uses
        // it later.
        const std::wstring text = script;
        note(std::string("script: shared part ") +
             (text.find(L"const installBridge") != std::wstring::npos ? "yes" : "no") +
             ", WebView2 transport " +
             (text.find(L"window.chrome.webview") != std::wstring::npos ? "yes" : "no"));
        // Applied to documents created from the moment its completion runs, which comes
        // after a navigation started right away would have created its document (the
        // runtime registers the script with its renderers first).
        ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done;
        if (handler != nullptr) {
            handler->AddRef();
            done = ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>::adopt(
                handler);
        }
        // Given back at the end of the task. The script is stored before the handler is told, so a
        // navigation started from inside the completion already finds it. The delay of 50 ms is
        // what puts a navigation started right away, which is posted without delay, ahead of the
        // registration.
        AddRef();
        later(
            [this, text, done] {
                m_scripts.push_back(text);
                if (done) {
                    done->Invoke(S_OK, L"1");
                }
                Release();
            },
            50);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
        const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override
    {
        UI_THREAD_ONLY("AddWebResourceRequestedFilter");
        // The filter is logged but not applied: request() raises the event whatever the address.
        note("filter: " + narrow(uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
        ICoreWebView2WebResourceRequestedEventHandler* handler, EventRegistrationToken*) override
    {
        UI_THREAD_ONLY("add_WebResourceRequested");
        // Like the other events of the view, this one has a single slot, so a second handler
        // replaces the first. The token is not filled in, and the matching remove call is not
        // implemented.
        return keep(m_requests, handler);
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(
        ICoreWebView2WebMessageReceivedEventHandler* handler, EventRegistrationToken*) override
    {
        UI_THREAD_ONLY("add_WebMessageReceived");
        return keep(m_messages, handler);
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(
        ICoreWebView2NavigationStartingEventHandler* handler, EventRegistrationToken*) override
    {
        UI_THREAD_ONLY("add_NavigationStarting");
        return keep(m_navigations, handler);
    }
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(
        ICoreWebView2NavigationCompletedEventHandler* handler, EventRegistrationToken*) override
    {
        UI_THREAD_ONLY("add_NavigationCompleted");
        return keep(m_completions, handler);
    }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                EventRegistrationToken*) override
    {
        UI_THREAD_ONLY("add_ProcessFailed");
        return keep(m_failures, handler);
    }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler*,
                                                     EventRegistrationToken*) override
    {
        // The handler is not kept, since no play opens a new window.
        UI_THREAD_ONLY("add_NewWindowRequested");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override
    {
        UI_THREAD_ONLY("PostWebMessageAsString");
        // A message sent to a closed view is logged as well as refused, so that a shell which goes
        // on posting after closing shows up in the log.
        if (m_closed) {
            note("message after close");
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        }
        // Replies only: events the launcher may send meanwhile are not this play's.
        if (text[0] == L'r') {
            // Replies are told from events by their first letter. This runs inside the shell's own
            // call, so on_reply() does no more than record the reply; the play reacts in a later
            // step.
            on_reply(narrow(text));
        }
        return S_OK;
    }
    UNUSED(get_Settings, ICoreWebView2Settings**)
    UNUSED(get_Source, LPWSTR*)
    UNUSED(NavigateToString, LPCWSTR)
    UNUSED(remove_NavigationStarting, EventRegistrationToken)
    UNUSED(add_ContentLoading, ICoreWebView2ContentLoadingEventHandler*, EventRegistrationToken*)
    UNUSED(remove_ContentLoading, EventRegistrationToken)
    UNUSED(add_SourceChanged, ICoreWebView2SourceChangedEventHandler*, EventRegistrationToken*)
    UNUSED(remove_SourceChanged, EventRegistrationToken)
    UNUSED(add_HistoryChanged, ICoreWebView2HistoryChangedEventHandler*, EventRegistrationToken*)
    UNUSED(remove_HistoryChanged, EventRegistrationToken)
    UNUSED(remove_NavigationCompleted, EventRegistrationToken)
    UNUSED(add_FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler*,
           EventRegistrationToken*)
    UNUSED(remove_FrameNavigationStarting, EventRegistrationToken)
    UNUSED(add_FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*,
           EventRegistrationToken*)
    UNUSED(remove_FrameNavigationCompleted, EventRegistrationToken)
    UNUSED(add_ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler*,
           EventRegistrationToken*)
    UNUSED(remove_ScriptDialogOpening, EventRegistrationToken)
    UNUSED(add_PermissionRequested, ICoreWebView2PermissionRequestedEventHandler*,
           EventRegistrationToken*)
    UNUSED(remove_PermissionRequested, EventRegistrationToken)
    UNUSED(remove_ProcessFailed, EventRegistrationToken)
    UNUSED(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
    UNUSED(ExecuteScript, LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*)
    UNUSED(CapturePreview, COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
           ICoreWebView2CapturePreviewCompletedHandler*)
    UNUSED(PostWebMessageAsJson, LPCWSTR)
    UNUSED(remove_WebMessageReceived, EventRegistrationToken)
    UNUSED(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR,
           ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*)
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) override
    {
        UI_THREAD_ONLY("get_BrowserProcessId");
        // Zero means there is no browser process: either the runtime is not playing an old one, or
        // the process could not be started.
        if (m_browser == 0) {
            return E_NOTIMPL;
        }
        *id = m_browser;
        return S_OK;
    }
    UNUSED(get_CanGoBack, BOOL*)
    UNUSED(get_CanGoForward, BOOL*)
    UNUSED(GoBack)
    UNUSED(GoForward)
    UNUSED(GetDevToolsProtocolEventReceiver, LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**)
    UNUSED(Stop)
    UNUSED(remove_NewWindowRequested, EventRegistrationToken)
    UNUSED(add_DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler*,
           EventRegistrationToken*)
    UNUSED(remove_DocumentTitleChanged, EventRegistrationToken)
    UNUSED(get_DocumentTitle, LPWSTR*)
    UNUSED(AddHostObjectToScript, LPCWSTR, VARIANT*)
    UNUSED(RemoveHostObjectFromScript, LPCWSTR)
    UNUSED(OpenDevToolsWindow)
    UNUSED(add_ContainsFullScreenElementChanged,
           ICoreWebView2ContainsFullScreenElementChangedEventHandler*, EventRegistrationToken*)
    UNUSED(remove_ContainsFullScreenElementChanged, EventRegistrationToken)
    UNUSED(get_ContainsFullScreenElement, BOOL*)
    UNUSED(remove_WebResourceRequested, EventRegistrationToken)
    UNUSED(RemoveWebResourceRequestedFilter, const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT)
    UNUSED(add_WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler*,
           EventRegistrationToken*)
    UNUSED(remove_WindowCloseRequested, EventRegistrationToken)

    /// Its controller has closed: the page is gone and nothing of it runs again.
    void close()
    {
        // Dropping the handlers gives up the references to the shell's objects. The flag comes
        // with it because work may still be queued: load() and the task of next() look at it
        // before they reach for a handler that is no longer there.
        m_closed = true;
        m_requests.reset();
        m_messages.reset();
        m_navigations.reset();
        m_completions.reset();
        m_failures.reset();
    }

private:
    template <class H> static HRESULT keep(ComPtr<H>& slot, H* handler)
    {
        // The handler is borrowed from the caller, so it gets a reference before adopt() takes one
        // over.
        handler->AddRef();
        slot = ComPtr<H>::adopt(handler);
        return S_OK;
    }
    /// Loads `uri`: the navigation's events, the document's request, the document.
    void load(const std::wstring& uri);
    /// The page's script has run (with the bridge or without it).
    void document_created();
    // This call and the two after it use their handler without checking for null, so the shell
    // must have registered it before the play gets there.
    void request(const std::wstring& path);
    void navigate_to(const std::wstring& uri);
    void message(const std::wstring& text, const std::wstring& source = std::wstring(kOwn) + L"/");
    void on_reply(const std::string& reply);
    /// One step of the play; `next` runs the following one after `delay_ms`.
    void step();
    // The reference is released even when the view has closed meanwhile and the step is skipped.
    // The default of 20 ms is also the pace at which wait_for_replies polls.
    void next(UINT delay_ms = 20)
    {
        AddRef();
        later(
            [this] {
                if (!m_closed) {
                    step();
                }
                Release();
            },
            delay_ms);
    }

    // The shell's window. The plays read from it whether it is visible or minimised, and restore
    // it as the taskbar would.
    HWND m_parent;
    DWORD m_browser;
    std::string m_play;
    // Scripts whose registration has completed, in that order; a document created earlier does not
    // see them.
    std::vector<std::wstring> m_scripts;
    ComPtr<ICoreWebView2WebResourceRequestedEventHandler> m_requests;
    ComPtr<ICoreWebView2WebMessageReceivedEventHandler> m_messages;
    ComPtr<ICoreWebView2NavigationStartingEventHandler> m_navigations;
    ComPtr<ICoreWebView2NavigationCompletedEventHandler> m_completions;
    ComPtr<ICoreWebView2ProcessFailedEventHandler> m_failures;
    // Counts the page's own loads and the navigations tried by navigate_to() together, so no two
    // of them share an id.
    UINT64 m_navigation_id = 0;
    std::wstring m_uri;
    bool m_closed = false;
    // Set once the play has begun and not cleared again, so a reload does not start it a second
    // time.
    bool m_playing = false;
    int m_step = 0;
    // Polls spent waiting over the whole play. It is not reset between waits, so they share one
    // limit.
    int m_waits = 0;
    int m_replies = 0;
    std::string m_last_reply;
    // The body last served for "/", against which later answers are compared.
    std::string m_index;
};

HRESULT View::Navigate(LPCWSTR uri)
{
    UI_THREAD_ONLY("Navigate");
    if (m_closed) {
        note("navigate after close");
        return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    note("navigate: " + narrow(uri));
    // Kept beyond this navigation, because Reload() loads the same address again.
    m_uri = uri;
    AddRef();
    later([this] {
        load(m_uri);
        Release();
    });
    // Success means that the navigation was accepted; how it ended comes later through
    // NavigationCompleted.
    return S_OK;
}

HRESULT View::Reload()
{
    UI_THREAD_ONLY("Reload");
    if (m_closed) {
        return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    note("reload");
    // A reload takes the full path through load() again, with a new navigation id and a new
    // request for the document.
    AddRef();
    later([this] {
        load(m_uri);
        Release();
    });
    return S_OK;
}

void View::load(const std::wstring& uri)
{
    // The controller may have closed between the call that queued this load and now.
    if (m_closed) {
        return;
    }
    const UINT64 id = ++m_navigation_id;
    auto starting = ComPtr<NavigationArgs>::adopt(new NavigationArgs(uri, id));
    if (m_navigations) {
        m_navigations->Invoke(this, starting.get());
    }
    // The handler has run to its end inside Invoke, so its verdict is final here.
    const bool cancelled = starting->m_cancel != FALSE;
    const bool fails = m_play == "nav_fail";
    if (!cancelled && !fails) {
        request(uri.substr(std::wcslen(kOwn)));
    }
    // Cancelling takes precedence over the failure of the nav_fail play. A successful load reports
    // the status UNKNOWN, as there is no error to name.
    auto completed = ComPtr<CompletedArgs>::adopt(
        new CompletedArgs(id, cancelled || fails ? FALSE : TRUE,
                          cancelled ? COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED
                          : fails   ? COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED
                                    : COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN));
    // The document comes into being before the completion is reported. The play's first step is
    // merely queued here, so the shell hears of the completion before any message of the page.
    if (!cancelled && !fails) {
        document_created();
    }
    // One of the handlers called above may have closed the view, and a closed page reports nothing
    // more.
    if (m_completions && !m_closed) {
        m_completions->Invoke(this, completed.get());
    }
}

void View::document_created()
{
    // A shell that navigates without waiting for its script to be registered gets here with
    // m_scripts still empty. The play then does not start, and the line in the log tells why the
    // window was not shown.
    bool bridge = false;
    for (const auto& script : m_scripts) {
        bridge = bridge || script.find(L"const installBridge") != std::wstring::npos;
    }
    if (!bridge) {
        // The page's own script finds no bridge and can never ask to be shown.
        note("document created without the bridge script");
        return;
    }
    if (m_playing) {
        note("document created again");
        return;
    }
    m_playing = true;
    next();
}

void View::request(const std::wstring& path)
{
    // The handler must put its response before it returns: deferrals are not implemented, and the
    // response is read right after the call.
    auto args = ComPtr<RequestArgs>::adopt(new RequestArgs(kOwn + path));
    m_requests->Invoke(this, args.get());
    if (!args->m_response) {
        note("GET " + narrow(path) + " -> no response");
        return;
    }
    const std::wstring& headers = args->m_response->m_headers;
    const bool html = headers.find(L"Content-Type: text/html") != std::wstring::npos;
    const bool csp = headers.find(L"Content-Security-Policy: ") != std::wstring::npos;
    // Stored before the comparison below, so "/" itself is logged as the page. Another path gets
    // ", the page" when its body is identical, which shows whether the shell fell back to the
    // index for it. A full line reads "GET / -> 200 html with CSP, the page".
    if (path == L"/") {
        m_index = args->m_response->m_body;
    }
    note("GET " + narrow(path) + " -> " + std::to_string(args->m_response->m_status) +
         (html ? " html" : "") + (csp ? " with CSP" : "") +
         (args->m_response->m_body == m_index ? ", the page" : ""));
}

void View::navigate_to(const std::wstring& uri)
{
    // Merely asks the shell for its verdict and logs it. Nothing is loaded afterwards even if the
    // navigation is allowed, so m_uri and the running play stay as they are.
    auto args = ComPtr<NavigationArgs>::adopt(new NavigationArgs(uri, ++m_navigation_id));
    m_navigations->Invoke(this, args.get());
    note("navigation to " + narrow(uri) + (args->m_cancel ? " cancelled" : " allowed"));
}

void View::message(const std::wstring& text, const std::wstring& source)
{
    // The handler runs inside this call, so what the shell does at once, such as showing its
    // window, can be observed as soon as message() returns.
    auto args = ComPtr<MessageArgs>::adopt(new MessageArgs(source, text));
    m_messages->Invoke(this, args.get());
}

void View::on_reply(const std::string& reply)
{
    // Just the bridge play logs its replies. The others count them and keep the last one, in which
    // the update play looks for the version.
    if (m_play == "bridge") {
        note("page got: " + reply);
    }
    ++m_replies;
    m_last_reply = reply;
}

/// The value of `"name":"…"` in a JSON text, without unescaping: enough for versions.
std::string json_string(const std::string& text, const std::string& name)
{
    // The quotes and the colon are part of the key, so a longer name that merely ends in this one
    // does not match, and neither does a text with a space after the colon.
    const std::string key = "\"" + name + "\":\"";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t start = at + key.size();
    // For {"launcher_version":"1.2.3"} the key is found at 1 and is 20 long, so the value starts
    // at 21; the closing quote is at 26, which leaves five characters. Without a closing quote the
    // rest of the text is returned, as substr limits an oversized count.
    return text.substr(start, text.find('"', start) - start);
}

void View::step()
{
    // Advanced before the step runs, so that the following call of step() goes on with the next
    // case.
    const int step = m_step++;
    // Waits, at most ten seconds, for `count` replies in all.
    const auto wait_for_replies = [&](int count) {
        // Setting m_step back makes next() repeat the same step 20 ms later. The 499 waits this
        // allows come to just under ten seconds. True tells the caller to return at once, since a
        // call is already queued; false means to go on, even with replies missing, so that a
        // silent shell does not hang the play.
        if (m_replies < count && ++m_waits < 500) {
            --m_step;
            next();
            return true;
        }
        return false;
    };
    if (m_play == "bridge") {
        // Replies to invoke arrive later, from the command workers through post(): the
        // page waits for every reply before it closes the window.
        constexpr int kMessages = 7;
        switch (step) {
        case 0:
            // A path that does not exist, then one with parent folders, a query and a fragment.
            // The log shows which status and which body the shell gave to each.
            request(L"/no/such/page");
            request(L"/assets/../index.html?x=1#top");
            break;
        case 1:
            // The second address starts with the whole text of the page's own origin but names
            // another host, so a shell that compared just the beginning would let it through. The
            // third is within the origin.
            navigate_to(L"https://example.com/");
            navigate_to(L"https://orvane.localhost.example.com/");
            navigate_to(std::wstring(kOwn) + L"/settings");
            break;
        case 2:
            // The ids 1 to 7 are the seven replies that step 3 waits for; the message without an
            // id is not part of that count. The first one claims a foreign page as its source.
            message(L"1:{\"op\":\"show\"}", L"https://example.com/");
            message(L"2:{\"op\":\"show\"}");
            // Read right after the message, with no step in between, so it shows what the shell
            // did inside its handler. The same goes for the minimised state below.
            note(std::string("visible: ") + (::IsWindowVisible(m_parent) ? "yes" : "no"));
            message(L"3:not json");
            message(L"4:{\"op\":\"launch\"}");
            message(L"no id");
            message(L"5:{\"op\":\"toggle_maximize\"}");
            message(L"6:{\"op\":\"invoke\",\"command\":\"no_such_command\"}");
            message(L"7:{\"op\":\"minimize\"}");
            note(std::string("minimised: ") + (::IsIconic(m_parent) ? "yes" : "no"));
            break;
        case 3:
            // Closing now could overtake replies still under way from the workers, and those would
            // then be logged as messages after close.
            if (wait_for_replies(kMessages)) {
                return;
            }
            // Restored from the taskbar.
            ::ShowWindow(m_parent, SW_RESTORE);
            note(std::string("minimised: ") + (::IsIconic(m_parent) ? "yes" : "no"));
            break;
        default:
            // The play ends here, as no further step is queued.
            message(L"8:{\"op\":\"close\"}");
            return;
        }
        next();
        return;
    }
    if (m_play == "show") {
        message(L"1:{\"op\":\"show\"}");
        return;
    }
    // True when the name starts with "crash:", because a search limited to position 0 can match
    // nowhere else.
    if (m_play.rfind("crash:", 0) == 0) {
        switch (step) {
        case 0:
            message(L"1:{\"op\":\"show\"}");
            break;
        case 1: {
            // The number follows the six characters of "crash:", so "crash:1" gives kind 1. Text
            // that is not a number gives kind 0.
            const auto kind =
                static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(std::atoi(m_play.c_str() + 6));
            // Logged before the event is raised, so that whatever the shell does in its handler
            // comes after this line.
            note("process failed: kind " + std::to_string(static_cast<int>(kind)));
            auto args = ComPtr<FailedArgs>::adopt(new FailedArgs(kind));
            m_failures->Invoke(this, args.get());
            // A while for what the shell does about it.
            next(500);
            return;
        }
        default:
            message(L"2:{\"op\":\"close\"}");
            return;
        }
        next();
        return;
    }
    if (m_play == "update") {
        switch (step) {
        case 0:
            message(L"1:{\"op\":\"show\"}");
            message(L"2:{\"op\":\"invoke\",\"command\":\"get_settings\"}");
            break;
        case 1: {
            // The second reply is taken to be the answer to get_settings, since the version is
            // read from the last reply received. If the wait runs out, the version may be empty.
            if (wait_for_replies(2)) {
                return;
            }
            const std::string version = json_string(m_last_reply, "launcher_version");
            // The process id in the log shows that the updated launcher is a new process. It loads
            // the runtime afresh and plays from step 0, which is how the same play comes to see
            // the next version.
            note("launcher " + version + " in process " + std::to_string(::GetCurrentProcessId()));
            if (version == env(L"ORVANE_STANDIN_NEXT_VERSION")) {
                message(L"3:{\"op\":\"close\"}");
                return;
            }
            // The run replaces the launcher and restarts it; this page just waits.
            message(L"3:{\"op\":\"invoke\",\"command\":\"start_sync\",\"args\":\"{\\\"verify\\\":"
                    L"false}\"}");
            return;
        }
        default:
            return;
        }
        next();
        return;
    }
    // "silent", "nav_fail": the page never asks for anything.
}

// Owns the view and tells the environment when it closes. That message is sent by Close() alone: a
// controller that is released without it leaves its web view counted as open, and the browser
// keeps the folder.
class Controller final : public Object<ICoreWebView2Controller> {
public:
    Controller(HWND parent, DWORD browser, std::function<void()> on_close)
        : Object(IID_ICoreWebView2Controller),
          m_view(ComPtr<View>::adopt(new View(parent, browser))), m_on_close(std::move(on_close))
    {
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override
    {
        UI_THREAD_ONLY("get_CoreWebView2");
        if (m_closed) {
            return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        }
        m_view->AddRef();
        *view = m_view.get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override
    {
        UI_THREAD_ONLY("put_Bounds");
        // Just the first size is logged, so later resizing adds no lines.
        if (!m_sized) {
            m_sized = true;
            note("bounds: " + std::to_string(bounds.right - bounds.left) + "x" +
                 std::to_string(bounds.bottom - bounds.top));
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override
    {
        UI_THREAD_ONLY("put_IsVisible");
        // Logs changes alone. A web view starts out visible, so a first call that makes it visible
        // writes nothing; comparing with FALSE lets any nonzero value count as true.
        if ((visible != FALSE) != m_visible) {
            m_visible = visible != FALSE;
            note(std::string("web view ") + (m_visible ? "visible" : "hidden"));
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override
    {
        UI_THREAD_ONLY("MoveFocus");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override
    {
        UI_THREAD_ONLY("NotifyParentWindowPositionChanged");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override
    {
        UI_THREAD_ONLY("Close");
        // Closing twice is allowed, and the second call does nothing: the log line and the
        // environment's count must each change once per web view.
        if (m_closed) {
            return S_OK;
        }
        m_closed = true;
        note("closed");
        m_view->close();
        if (m_on_close) {
            // The callback is moved out of the member before it runs, so it cannot run again, and
            // it is destroyed together with its captures when the call ends.
            std::exchange(m_on_close, nullptr)();
        }
        return S_OK;
    }
    UNUSED(get_IsVisible, BOOL*)
    UNUSED(get_Bounds, RECT*)
    UNUSED(get_ZoomFactor, double*)
    UNUSED(put_ZoomFactor, double)
    UNUSED(add_ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler*,
           EventRegistrationToken*)
    UNUSED(remove_ZoomFactorChanged, EventRegistrationToken)
    UNUSED(SetBoundsAndZoomFactor, RECT, double)
    UNUSED(add_MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler*,
           EventRegistrationToken*)
    UNUSED(remove_MoveFocusRequested, EventRegistrationToken)
    UNUSED(add_GotFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
    UNUSED(remove_GotFocus, EventRegistrationToken)
    UNUSED(add_LostFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
    UNUSED(remove_LostFocus, EventRegistrationToken)
    UNUSED(add_AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler*,
           EventRegistrationToken*)
    UNUSED(remove_AcceleratorKeyPressed, EventRegistrationToken)
    UNUSED(get_ParentWindow, HWND*)
    UNUSED(put_ParentWindow, HWND)

private:
    ComPtr<View> m_view;
    std::function<void()> m_on_close;
    bool m_sized = false;
    bool m_visible = true;
    bool m_closed = false;
};

/// The environment answers for every version of its interface up to the fifth, which
/// brought BrowserProcessExited; an old runtime's only for the first.
class Environment final : public Object<ICoreWebView2Environment5> {
public:
    Environment() : Object(IID_ICoreWebView2Environment5)
    {
        // The switch is read in start_runtime(), which has run before any environment exists.
        if (g_old_runtime) {
            start_browser();
        }
    }
    ~Environment() override
    {
        // Covers an environment that is released without its last web view having closed: the
        // browser process must not go on waiting for the host to die. Signalling an event that is
        // already set changes nothing, and the process has its own inherited handle, so closing
        // this one does not disturb it.
        if (m_browser_ends != nullptr) {
            ::SetEvent(m_browser_ends);
            ::CloseHandle(m_browser_ends);
        }
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        // A shell that asks an old runtime for the fifth interface is refused here, and so has to
        // learn of the browser's end by watching its process.
        if (g_old_runtime && !IsEqualIID(iid, IID_IUnknown) &&
            !IsEqualIID(iid, IID_ICoreWebView2Environment)) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        // The interfaces extend one another in a single line, so one pointer serves all of them.
        // IUnknown and the fifth are left to the base class, which was given the fifth's id.
        for (const IID* known : {&IID_ICoreWebView2Environment, &IID_ICoreWebView2Environment2,
                                 &IID_ICoreWebView2Environment3, &IID_ICoreWebView2Environment4}) {
            if (IsEqualIID(iid, *known)) {
                *out = static_cast<ICoreWebView2Environment5*>(this);
                AddRef();
                return S_OK;
            }
        }
        return Object::QueryInterface(iid, out);
    }

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override
    {
        UI_THREAD_ONLY("CreateCoreWebView2Controller");
        const int attempt = ++g_controller_attempts;
        // Taken when the call is made rather than when it completes, so the results follow the
        // order of the calls.
        const HRESULT result = g_controller_answers->next();
        handler->AddRef();
        auto done =
            ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::adopt(handler);
        AddRef();
        later([this, parent, done, result, attempt] {
            note("controller attempt " + std::to_string(attempt) + ": " + result_text(result));
            if (FAILED(result)) {
                done->Invoke(result, nullptr);
            } else {
                // Counted before the shell receives the controller, because its completion handler
                // may close it straight away.
                ++m_open;
                // A second reference, held on behalf of the controller, keeps the environment
                // alive while the web view is open, even if the shell has let go of it. The
                // callback gives it back.
                AddRef();
                auto controller =
                    ComPtr<Controller>::adopt(new Controller(parent, m_browser, [this] {
                        // The count has to be settled before the release, which may destroy the
                        // environment.
                        closed_one();
                        Release();
                    }));
                done->Invoke(S_OK, controller.get());
            }
            Release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** response) override
    {
        // The reason phrase is ignored. Missing headers become an empty text, since a string
        // cannot be built from null. The new object's first reference passes to the caller.
        UI_THREAD_ONLY("CreateWebResourceResponse");
        *response = new Response(content, status, headers != nullptr ? headers : L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(
        ICoreWebView2BrowserProcessExitedEventHandler* handler, EventRegistrationToken*) override
    {
        UI_THREAD_ONLY("add_BrowserProcessExited");
        handler->AddRef();
        // Several handlers can be registered, unlike on the view, and they are called in the order
        // they were added.
        m_exited.push_back(ComPtr<ICoreWebView2BrowserProcessExitedEventHandler>::adopt(handler));
        return S_OK;
    }
    UNUSED(remove_BrowserProcessExited, EventRegistrationToken)
    UNUSED(get_BrowserVersionString, LPWSTR*)
    UNUSED(add_NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler*,
           EventRegistrationToken*)
    UNUSED(remove_NewBrowserVersionAvailable, EventRegistrationToken)
    UNUSED(CreateWebResourceRequest, LPCWSTR, LPCWSTR, IStream*, LPCWSTR,
           ICoreWebView2WebResourceRequest**)
    UNUSED(CreateCoreWebView2CompositionController, HWND,
           ICoreWebView2CreateCoreWebView2CompositionControllerCompletedHandler*)
    UNUSED(CreateCoreWebView2PointerInfo, ICoreWebView2PointerInfo**)
    UNUSED(GetAutomationProviderForWindow, HWND, IUnknown**)

private:
    /// A web view closed; with the last one the browser ends a moment later and lets go
    /// of the data folder.
    void closed_one()
    {
        // With two web views open, the first to close brings the count to 1 and the browser stays;
        // the second brings it to 0 and the browser starts to end.
        if (--m_open > 0) {
            return;
        }
        if (m_browser_ends != nullptr) {
            ::SetEvent(m_browser_ends);
        }
        // The lock stays behind with a linger time and no free time, and no exit is announced. The
        // countdown starts when another process first asks for the folder, in folder_held().
        if (g_linger_ms > 0) {
            write_lock(::GetCurrentProcessId(), 0, g_linger_ms);
            note("browser lingers");
            return;
        }
        // The free time is written down at once instead of waiting for the timer, because the
        // launcher may well exit before that fires. A launcher started next then still reads when
        // the folder becomes free.
        write_lock(::GetCurrentProcessId(), ::GetTickCount64() + g_exit_ms);
        AddRef();
        later(
            [this] {
                ::DeleteFileW((g_folder + kLockName).c_str());
                note("browser exited");
                auto args = ComPtr<ExitedArgs>::adopt(new ExitedArgs());
                for (const auto& handler : m_exited) {
                    handler->Invoke(this, args.get());
                }
                Release();
            },
            g_exit_ms);
    }

    /// The browser as a process of its own, msedgewebview2.exe beside this DLL's version
    /// folder: it ends EXIT_MS after `m_browser_ends` is set (or its host has died).
    void start_browser()
    {
        wchar_t dll[MAX_PATH] = {};
        HMODULE self = nullptr;
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                 GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(&start_runtime_marker), &self);
        ::GetModuleFileNameW(self, dll, MAX_PATH);
        std::wstring folder = dll;
        // Three cuts remove the file name and two folders:
        // C:\rt\9.0\EBWebView\x64\EmbeddedBrowserWebView.dll becomes C:\rt\9.0, where the program
        // is expected.
        for (int up = 0; up < 3; ++up) {
            folder = folder.substr(0, folder.find_last_of(L'\\'));
        }
        const std::wstring program = folder + L"\\msedgewebview2.exe";
        // The handle has to be inheritable, and the process is created with inheritance on, for
        // its number to mean the same event over there. The event is manual-reset and starts
        // unset, so once signalled it stays so.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        m_browser_ends = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);
        // The program counts its own name as the first of four arguments and gives up on any other
        // number, so the name has to lead the line.
        std::wstring line = L"msedgewebview2.exe " +
                            std::to_wstring(reinterpret_cast<std::uintptr_t>(m_browser_ends)) +
                            L" " + std::to_wstring(::GetCurrentProcessId()) + L" " +
                            std::to_wstring(g_exit_ms);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        // The line is passed as a writable buffer because CreateProcessW may modify it.
        if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             nullptr, &startup, &info)) {
            // The id is all that is needed, for get_BrowserProcessId of the views. Closing the two
            // handles does not end the process.
            m_browser = info.dwProcessId;
            ::CloseHandle(info.hProcess);
            ::CloseHandle(info.hThread);
        } else {
            note("cannot start the browser: error " + std::to_string(::GetLastError()));
        }
    }

    // Web views created and not yet closed, over all controllers of this environment.
    int m_open = 0;
    std::vector<ComPtr<ICoreWebView2BrowserProcessExitedEventHandler>> m_exited;
    HANDLE m_browser_ends = nullptr;
    DWORD m_browser = 0;
};

/// The first call makes the runtime's message window on the calling thread, which from
/// then on is the only thread the runtime answers.
void start_runtime()
{
    // A thread id is never 0, so 0 can stand for "not started". A later call from another thread
    // passes through here unchanged and is refused by the thread check that follows in the caller.
    if (g_ui_thread != 0) {
        return;
    }
    g_ui_thread = ::GetCurrentThreadId();
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&start_runtime), &self);
    WNDCLASSEXW queue_class{};
    queue_class.cbSize = sizeof queue_class;
    queue_class.lpfnWndProc = &queue_proc;
    queue_class.hInstance = self;
    queue_class.lpszClassName = L"OrvaneStandInRuntime";
    ::RegisterClassExW(&queue_class);
    // A message-only window is not shown or listed among the top-level windows, yet it has a queue
    // on this thread, which is all that later() needs.
    g_queue = ::CreateWindowExW(0, L"OrvaneStandInRuntime", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, self, nullptr);
    g_environment_answers = new Answers(env(L"ORVANE_STANDIN_ENVIRONMENT"));
    g_old_runtime = env(L"ORVANE_STANDIN_OLD_RUNTIME") == "1";
    g_controller_answers = new Answers(env(L"ORVANE_STANDIN_CONTROLLER"));
    const std::string exit_ms = env(L"ORVANE_STANDIN_EXIT_MS");
    // Unset keeps the default of 300 ms, while "0" is a valid choice and makes the browser end
    // with the next message.
    if (!exit_ms.empty()) {
        g_exit_ms = static_cast<UINT>(std::strtoul(exit_ms.c_str(), nullptr, 10));
    }
    const std::string linger_ms = env(L"ORVANE_STANDIN_LINGER_MS");
    if (!linger_ms.empty()) {
        g_linger_ms = static_cast<UINT>(std::strtoul(linger_ms.c_str(), nullptr, 10));
    }
}

} // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(
        BOOL, int runtime_type, PCWSTR user_data_folder, IUnknown* options,
        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler)
{
    // Has to come before the thread check, which compares with the thread recorded by the very
    // first call.
    start_runtime();
    UI_THREAD_ONLY("CreateWebViewEnvironmentWithOptionsInternal");
    const int attempt = ++g_environment_attempts;
    // Retries are expected to pass the same options and folder, so both are recorded once.
    if (attempt == 1) {
        ICoreWebView2EnvironmentOptions* settings = nullptr;
        std::string arguments = "none";
        std::string version = "none";
        if (options != nullptr &&
            SUCCEEDED(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions,
                                              reinterpret_cast<void**>(&settings)))) {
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
        g_folder = user_data_folder != nullptr ? user_data_folder : L"";
        // The log gets just the last part of the folder, so it does not depend on where the test
        // has put it: C:\temp\run7\profile is written as ...\profile.
        const std::size_t slash = g_folder.find_last_of(L'\\');
        note("environment: runtime type " + std::to_string(runtime_type) +
             ", profile folder ...\\" +
             narrow(slash == std::wstring::npos ? g_folder : g_folder.substr(slash + 1)) +
             ", arguments " + arguments + ", target version " + version);
    }
    const HRESULT chosen = g_environment_answers->next();
    handler->AddRef();
    auto done = ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::adopt(handler);
    // A chosen failure is answered without looking at the folder, which matters because looking
    // can start a lingering browser's countdown. A shell that retries thus sees its listed
    // failures first and the state of the folder after them.
    later([done, chosen, attempt] {
        // Whether the folder is free is known once the browser has tried to start.
        const HRESULT result = FAILED(chosen)  ? chosen
                               : folder_held() ? HRESULT_FROM_WIN32(ERROR_INVALID_STATE)
                                               : S_OK;
        note("environment attempt " + std::to_string(attempt) + ": " + result_text(result));
        if (FAILED(result)) {
            done->Invoke(result, nullptr);
            return;
        }
        // The folder is claimed before the shell receives the environment. The free time of 0
        // marks it as in use until the last web view closes or this process dies.
        write_lock(::GetCurrentProcessId(), 0);
        auto environment = ComPtr<Environment>::adopt(new Environment());
        done->Invoke(S_OK, environment.get());
    });
    return S_OK;
}
