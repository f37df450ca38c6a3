// The WebView2 web view inside the launcher's window, from its creation to its end:
// the runtime asked for an environment and a web view (and asked again while a closing
// launcher's browser still holds the data folder), the reason when that fails, and
// closing it so that a restarted launcher finds the data folder free. What the web view
// does with the page is web_view_page_windows.cpp.
#include "platform/fs.hpp"
#include "platform/windows/shell_windows_impl.hpp"

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

/// The browser arguments the runtime gets, and no others.
constexpr const wchar_t* kBrowserArguments =
    L"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";

/// A browser that is still shutting down (the launcher that restarted into this one, or
/// one the player just closed) holds the data folder for a moment, and the runtime
/// answers with one of these until it has let go.
constexpr HRESULT kFolderInvalidState = static_cast<HRESULT>(0x8007139F); // ERROR_INVALID_STATE
constexpr HRESULT kFolderBusy = static_cast<HRESULT>(0x800700AA);         // ERROR_BUSY
/// Other results whose cause the player can act on.
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);   // ERROR_FILE_NOT_FOUND
constexpr HRESULT kPathNotFound = static_cast<HRESULT>(0x80070003);   // ERROR_PATH_NOT_FOUND
constexpr HRESULT kDiskFull = static_cast<HRESULT>(0x80070070);       // ERROR_DISK_FULL
constexpr HRESULT kHandleDiskFull = static_cast<HRESULT>(0x80070027); // ERROR_HANDLE_DISK_FULL
/// How long such answers are waited out, and the pauses between attempts.
constexpr auto kCreateRetryLimit = 5000ms;
constexpr auto kFirstRetryPause = 100ms;
constexpr auto kLongestRetryPause = 1000ms;

/// How often a runtime without the browser's exit event is looked at while closing.
constexpr auto kExitPoll = 100ms;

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
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override
    {
        return give(m_language, value);
    }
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
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override
    {
        return S_OK;
    }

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

bool is_busy(HRESULT result)
{
    return result == kFolderInvalidState || result == kFolderBusy;
}

/// Whether this user can make files in the browser data folder, which is made if need be;
/// the system's words when not. The runtime's own answer to an unwritable folder is a
/// bare result code, and the player should learn which folder it is and why.
std::optional<std::string> unwritable(const std::wstring& folder)
{
    auto made = platform::create_dirs(std::filesystem::path(folder));
    if (!made) {
        return made.error().number != 0 ? error_text(made.error().number) : made.error().message;
    }
    const std::wstring probe =
        win::extended_path(std::filesystem::path(folder) / L"shell-write-check.tmp");
    HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return error_text(static_cast<int>(::GetLastError()));
    }
    ::CloseHandle(file);
    return std::nullopt;
}

} // namespace

namespace win {

std::string hresult_text(HRESULT result)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
    return text;
}

std::wstring profile_folder(std::string_view app_id)
{
    PWSTR local = nullptr;
    std::wstring folder;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &local))) {
        folder = std::wstring(local) + L"\\" + widen(app_id);
    }
    ::CoTaskMemFree(local);
    return folder;
}

void append_shell_log(const std::wstring& folder, std::string_view text) noexcept
{
    try {
        const std::filesystem::path dir(folder);
        if (platform::create_dirs(dir)) {
            (void)platform::append_log_line(dir / L"shell.log", text);
        }
    } catch (...) {
    }
}

} // namespace win

void Shell::Impl::start_web_view()
{
    if (profile.empty()) {
        fail("cannot find the local application-data folder for the launcher's browser data");
        return;
    }
    if (auto why = unwritable(profile)) {
        fail("the launcher's browser data folder " + win::narrow(profile) +
             " cannot be written: " + *why);
        return;
    }
    create_started = Clock::now();
    create_environment();
}

void Shell::Impl::create_environment()
{
    ++attempts;
    auto settings = win::ComPtr<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions());
    auto created = win::guarded_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                        HRESULT, ICoreWebView2Environment*>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, this,
        [this](HRESULT result, ICoreWebView2Environment* made) -> HRESULT {
            if (FAILED(result) || made == nullptr) {
                creation_failed(FAILED(result) ? result : E_POINTER, false);
                return S_OK;
            }
            made->AddRef();
            environment = win::ComPtr<ICoreWebView2Environment>::adopt(made);
            create_controller();
            return S_OK;
        });
    const HRESULT started = client.create_environment(profile, settings.get(), created.get());
    if (FAILED(started)) {
        creation_failed(started, false);
    }
}

void Shell::Impl::create_controller()
{
    auto ready = win::guarded_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                      HRESULT, ICoreWebView2Controller*>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, this,
        [this](HRESULT done, ICoreWebView2Controller* made) -> HRESULT {
            if (FAILED(done) || made == nullptr) {
                creation_failed(FAILED(done) ? done : E_POINTER, true);
                return S_OK;
            }
            made->AddRef();
            controller = win::ComPtr<ICoreWebView2Controller>::adopt(made);
            set_up_view();
            return S_OK;
        });
    const HRESULT started = environment->CreateCoreWebView2Controller(window, ready.get());
    if (FAILED(started)) {
        creation_failed(started, true);
    }
}

void Shell::Impl::creation_failed(HRESULT result, bool controller_step)
{
    // An environment whose browser could not make a web view is not asked again: the
    // next attempt starts over with a new one.
    environment.reset();
    const std::string code = win::hresult_text(result);
    const std::string folder = win::narrow(profile);
    if (is_busy(result)) {
        const auto elapsed = Clock::now() - create_started;
        const auto pause = std::min<std::chrono::milliseconds>(
            kFirstRetryPause * (1 << std::min(attempts - 1, 4)), kLongestRetryPause);
        if (elapsed + pause <= kCreateRetryLimit) {
            log("the browser data folder is still in use (" + code + "); trying again in " +
                std::to_string(pause.count()) + " ms");
            start_timer(kRetryTimer, pause);
            return;
        }
        fail("the launcher's browser data folder " + folder + " is in use by another program (" +
             code + ")");
        return;
    }
    const std::string runtime = "the WebView2 Runtime " + install.version;
    switch (result) {
    case E_ACCESSDENIED:
        fail("the launcher's browser data folder " + folder + " cannot be written (" + code + ")");
        return;
    case kDiskFull:
    case kHandleDiskFull:
        fail("the disk of the launcher's browser data folder " + folder + " is full (" + code +
             ")");
        return;
    case kFileNotFound:
    case kPathNotFound:
        fail(runtime + " is damaged: its browser program cannot be found (" + code + ")");
        return;
    default:
        break;
    }
    fail(controller_step ? runtime + " could not make a web view (" + code + ")"
                         : runtime + " could not start its browser process (" + code + ")");
}

void Shell::Impl::on_timer(UINT_PTR timer)
{
    stop_timer(static_cast<Timer>(timer));
    switch (timer) {
    case kRetryTimer:
        if (!failure && !closing) {
            create_environment();
        }
        break;
    case kShowTimer:
        on_show_bound();
        break;
    case kCloseTimer:
        finish_close(false);
        break;
    case kExitPollTimer:
        if (browser_process != nullptr &&
            ::WaitForSingleObject(browser_process, 0) == WAIT_OBJECT_0) {
            finish_close(true);
        } else if (after_close) {
            start_timer(kExitPollTimer, kExitPoll);
        }
        break;
    default:
        break;
    }
}

void Shell::Impl::close_web_view(std::chrono::milliseconds limit, std::function<void()> then)
{
    if (closing) {
        return;
    }
    closing = true;
    after_close = std::move(then);
    close_started = Clock::now();
    stop_timer(kShowTimer);
    stop_timer(kRetryTimer);
    if (window != nullptr) {
        ::ShowWindow(window, SW_HIDE);
    }
    if (!controller || !environment) {
        finish_close(true);
        return;
    }
    // The browser lets go of the data folder only once all of its processes have ended,
    // which the environment reports; a runtime older than that event is watched through
    // its browser process.
    bool watched = false;
    if (auto fifth = environment.as<ICoreWebView2Environment5>(IID_ICoreWebView2Environment5)) {
        EventRegistrationToken token{};
        watched = SUCCEEDED(fifth->add_BrowserProcessExited(
            win::guarded_handler<ICoreWebView2BrowserProcessExitedEventHandler,
                                 ICoreWebView2Environment*,
                                 ICoreWebView2BrowserProcessExitedEventArgs*>(
                IID_ICoreWebView2BrowserProcessExitedEventHandler, this,
                [this](ICoreWebView2Environment*,
                       ICoreWebView2BrowserProcessExitedEventArgs*) -> HRESULT {
                    finish_close(true);
                    return S_OK;
                })
                .get(),
            &token));
    }
    UINT32 pid = 0;
    if (!watched && view && SUCCEEDED(view->get_BrowserProcessId(&pid)) && pid != 0) {
        browser_process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
        if (browser_process != nullptr) {
            start_timer(kExitPollTimer, kExitPoll);
        }
    }
    (void)controller->Close();
    view.reset();
    controller.reset();
    start_timer(kCloseTimer, limit);
}

void Shell::Impl::finish_close(bool ended)
{
    if (!after_close) {
        return;
    }
    stop_timer(kCloseTimer);
    stop_timer(kExitPollTimer);
    const std::string waited = std::to_string(win::milliseconds_since(close_started));
    log(ended ? "restart: the browser processes ended after " + waited + " ms"
              : "restart: the browser processes had not ended after " + waited +
                    " ms; restarting anyway");
    // Outside the runtime's event: what follows ends this process.
    post(std::exchange(after_close, nullptr));
}

} // namespace orvane::platform
