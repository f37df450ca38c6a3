#include "platform/windows/webview_loader.hpp"

#include "platform/dirs.hpp"

#include <shobjidl.h>

#include <algorithm>
#include <charconv>
#include <cwctype>
#include <system_error>
#include <utility>

namespace orvane::platform::win {
namespace {

#if defined(__aarch64__)
constexpr std::wstring_view kArchitecture = L"arm64";
#else
constexpr std::wstring_view kArchitecture = L"x64";
#endif

/// The factory the client DLL exports. Its arguments: whether to join a browser process
/// already running for the same data folder, the kind of runtime (RuntimeType), the data
/// folder, the options and the completion handler.
constexpr const char* kFactoryName = "CreateWebViewEnvironmentWithOptionsInternal";

/// Microsoft's loader refuses a pinned folder inside the Edge browser's own installation
/// (with ERROR_NOT_SUPPORTED): a WebView2 program may not run on the browser's binaries.
constexpr std::wstring_view kBrowserFolderPart = L"\\edge\\application\\";

std::optional<std::vector<unsigned long>> version_parts(std::string_view text)
{
    std::vector<unsigned long> parts;
    while (true) {
        unsigned long part = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), part);
        if (error != std::errc() || end == text.data()) {
            return std::nullopt;
        }
        parts.push_back(part);
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (text.empty()) {
            break;
        }
        if (text.front() != '.') {
            return std::nullopt;
        }
        text.remove_prefix(1);
    }
    if (parts.size() != 4) {
        return std::nullopt;
    }
    return parts;
}

bool is_version(std::string_view text)
{
    return version_parts(text).has_value();
}

/// The string value `name` of `key` under `root`, or nullopt when the key or the value
/// does not exist or is empty.
std::optional<std::wstring> read_string(HKEY root, REGSAM view, std::wstring_view key,
                                        std::wstring_view name)
{
    const std::wstring key_text(key);
    const std::wstring name_text(name);
    HKEY opened = nullptr;
    if (::RegOpenKeyExW(root, key_text.c_str(), 0, KEY_QUERY_VALUE | view, &opened) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::optional<std::wstring> result;
    DWORD bytes = 0;
    if (::RegGetValueW(opened, nullptr, name_text.c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                       &bytes) == ERROR_SUCCESS &&
        bytes > sizeof(wchar_t)) {
        std::wstring value(bytes / sizeof(wchar_t), L'\0');
        if (::RegGetValueW(opened, nullptr, name_text.c_str(), RRF_RT_REG_SZ, nullptr, value.data(),
                           &bytes) == ERROR_SUCCESS) {
            value.resize(::wcsnlen(value.c_str(), value.size()));
            if (!value.empty()) {
                result = std::move(value);
            }
        }
    }
    ::RegCloseKey(opened);
    return result;
}

std::wstring environment_value(std::wstring_view name)
{
    const std::wstring name_text(name);
    std::wstring value(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetEnvironmentVariableW(name_text.c_str(), value.data(),
                                                       static_cast<DWORD>(value.size()));
        if (length == 0) {
            return {};
        }
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);
    }
}

/// The folder as written, without the trailing separators installers and administrators
/// may leave on it.
std::filesystem::path folder_of(std::wstring text)
{
    while (text.size() > 1 && (text.back() == L'\\' || text.back() == L'/')) {
        text.pop_back();
    }
    return std::filesystem::path(std::move(text));
}

std::filesystem::path client_dll_in(const std::filesystem::path& folder)
{
    return folder / L"EBWebView" / kArchitecture / L"EmbeddedBrowserWebView.dll";
}

/// The product version a file's version resource states, in the US English block every
/// runtime's client DLL carries (the one Microsoft's loader reads too); nullopt when the
/// file has none.
std::optional<std::string> product_version(const std::filesystem::path& file)
{
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) {
        return std::nullopt;
    }
    std::vector<std::byte> block(size);
    if (!::GetFileVersionInfoW(file.c_str(), 0, size, block.data())) {
        return std::nullopt;
    }
    wchar_t* text = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\ProductVersion",
                          reinterpret_cast<void**>(&text), &length) ||
        text == nullptr || length == 0) {
        return std::nullopt;
    }
    return narrow(std::wstring_view(text, ::wcsnlen(text, length)));
}

bool inside_browser_install(const std::filesystem::path& folder)
{
    std::wstring text = folder.native() + L"\\";
    std::replace(text.begin(), text.end(), L'/', L'\\');
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return text.find(kBrowserFolderPart) != std::wstring::npos;
}

/// A folder pinned by the variable or the policy, and who pinned it, in words.
struct Pinned {
    std::wstring folder;
    std::string where;
};

std::optional<Pinned> pinned_folder(const RuntimeSearch& search)
{
    // The variable first: Microsoft's loader reads the registry only when no variable
    // is set.
    if (!search.folder_variable.empty()) {
        return Pinned{search.folder_variable,
                      "the environment variable " + narrow(kFolderVariable)};
    }
    // Every name under the machine's policy before any under the user's, as in
    // Microsoft's loader: an administrator's choice for all programs beats a user's
    // choice for this one. Within a root the most specific name comes first.
    for (const auto& source : search.policy_roots) {
        for (const auto& name : search.policy_names) {
            if (auto folder = read_string(source.root, 0, kFolderPolicyKey, name)) {
                return Pinned{std::move(*folder), "the policy " + std::string(source.name) + "\\" +
                                                      narrow(kFolderPolicyKey) + " (value " +
                                                      narrow(name) + ")"};
            }
        }
    }
    return std::nullopt;
}

/// The runtime in a pinned folder. Microsoft's loader takes no other runtime once a
/// folder is pinned, so neither does this one: what is wrong with the folder is the
/// error.
tl::expected<RuntimeInstall, std::string> runtime_in(const Pinned& pinned,
                                                     const RuntimeSearch& search)
{
    std::filesystem::path folder = folder_of(pinned.folder);
    if (folder.is_relative()) {
        folder = search.program_folder / folder;
    }
    const std::string named = narrow(folder.native()) + ", pinned by " + pinned.where + ",";
    if (inside_browser_install(folder)) {
        return tl::unexpected(
            named + " is inside Microsoft Edge's own installation, which WebView2 cannot use");
    }
    auto client = client_dll_in(folder);
    std::error_code error;
    if (!std::filesystem::is_regular_file(client, error)) {
        return tl::unexpected(named + " holds no WebView2 Runtime: " + narrow(client.native()) +
                              " is missing");
    }
    std::string version = product_version(client).value_or("");
    if (!is_version(version)) {
        version = narrow(folder.filename().native());
    }
    if (!is_version(version)) {
        return tl::unexpected(
            named + " holds a WebView2 Runtime of unknown version: " + narrow(client.native()) +
            " states none and the folder's name is no version");
    }
    if (*compare_versions(version, kMinimumRuntime) < 0) {
        return tl::unexpected("the WebView2 Runtime " + version + " in " + named +
                              " is older than " + std::string(kMinimumRuntime) +
                              ", which the launcher needs");
    }
    return RuntimeInstall{std::move(folder), std::move(version), std::move(client), pinned.where,
                          RuntimeType::fixed_folder};
}

/// How close an install came to a usable runtime; the closest one's reason is reported.
enum class Closeness { not_recorded, unreadable, too_old, incomplete };

} // namespace

std::vector<RuntimeSource> installed_runtime_sources()
{
    // Per-user before per-machine: the order of jchv/OpenWebView2Loader, a
    // reimplementation of Microsoft's loader, and of Microsoft's reference for
    // CreateCoreWebView2EnvironmentWithOptions before 1.0 ("first per user install and
    // then per machine install", SDK 0.9.538). The reference since 0.9.622 says the
    // opposite ("first at the machine level, and then per user"), as webview/webview's
    // built-in loader searches. The orders differ only when both installs exist, which
    // is rare: a per-user install is what the installer makes without elevation, and
    // the updater replaces it by a per-machine one when it can.
    return {{HKEY_CURRENT_USER, KEY_WOW64_64KEY, "per-user"},
            {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "per-machine"},
            {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, "per-machine"}};
}

RuntimeSearch runtime_search_for_this_process()
{
    RuntimeSearch search;
    search.folder_variable = environment_value(kFolderVariable);
    search.policy_roots = {{HKEY_LOCAL_MACHINE, "HKLM"}, {HKEY_CURRENT_USER, "HKCU"}};
    // The launcher is no packaged app: its only app user model id is one it set itself.
    PWSTR model_id = nullptr;
    if (SUCCEEDED(::GetCurrentProcessExplicitAppUserModelID(&model_id)) && model_id != nullptr &&
        model_id[0] != L'\0') {
        search.policy_names.emplace_back(model_id);
    }
    ::CoTaskMemFree(model_id);
    if (auto exe = current_exe()) {
        search.policy_names.push_back(exe->filename().native());
        search.program_folder = exe->parent_path();
    }
    search.policy_names.emplace_back(L"*");
    search.installs = installed_runtime_sources();
    return search;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b)
{
    const auto left = version_parts(a);
    const auto right = version_parts(b);
    if (!left || !right) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < left->size(); ++i) {
        if ((*left)[i] != (*right)[i]) {
            return (*left)[i] < (*right)[i] ? -1 : 1;
        }
    }
    return 0;
}

tl::expected<RuntimeInstall, std::string> find_runtime(const RuntimeSearch& search)
{
    if (const auto pinned = pinned_folder(search)) {
        return runtime_in(*pinned, search);
    }
    // Only the stable channel: a released program may not run on a preview channel of
    // Microsoft Edge (Beta, Dev, Canary), which Microsoft's loader would fall back to.
    // A preview is still reachable by pinning its folder.
    Closeness closest = Closeness::not_recorded;
    std::string reason = "the Microsoft Edge WebView2 Runtime is not installed";
    const auto note = [&](Closeness closeness, std::string text) {
        if (closeness >= closest) {
            closest = closeness;
            reason = std::move(text);
        }
    };
    for (const auto& source : search.installs) {
        auto recorded =
            read_string(source.root, source.view, kRuntimeStateKey, kRuntimeFolderValue);
        if (!recorded) {
            continue;
        }
        auto folder = folder_of(std::move(*recorded));
        const std::string version = narrow(folder.filename().native());
        const std::string kind(source.kind);
        const auto order = compare_versions(version, kMinimumRuntime);
        if (!order) {
            note(Closeness::unreadable,
                 "the " + kind +
                     " WebView2 Runtime is recorded with a folder whose name is no version (" +
                     narrow(folder.native()) + ")");
            continue;
        }
        if (*order < 0) {
            note(Closeness::too_old, "the " + kind + " WebView2 Runtime " + version +
                                         " is older than " + std::string(kMinimumRuntime) +
                                         ", which the launcher needs");
            continue;
        }
        auto client = client_dll_in(folder);
        std::error_code error;
        if (!std::filesystem::is_regular_file(client, error)) {
            note(Closeness::incomplete, "the " + kind + " WebView2 Runtime " + version +
                                            " is damaged: " + narrow(client.native()) +
                                            " is missing");
            continue;
        }
        return RuntimeInstall{std::move(folder), version, std::move(client), kind,
                              RuntimeType::installed};
    }
    return tl::unexpected(std::move(reason));
}

tl::expected<RuntimeClient, std::string> RuntimeClient::load(const RuntimeInstall& install)
{
    // The runtime's own folder is searched for the DLL's dependencies, not the launcher's
    // or the current folder.
    HMODULE module =
        ::LoadLibraryExW(install.client_dll.c_str(), nullptr,
                         LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        const DWORD error = ::GetLastError();
        return tl::unexpected("the WebView2 Runtime " + install.version +
                              " cannot be loaded from " + narrow(install.client_dll.native()) +
                              ": " + error_text(static_cast<int>(error)));
    }
    auto factory =
        reinterpret_cast<Factory>(reinterpret_cast<void*>(::GetProcAddress(module, kFactoryName)));
    if (factory == nullptr) {
        ::FreeLibrary(module);
        return tl::unexpected("the WebView2 Runtime " + install.version + " is damaged: " +
                              narrow(install.client_dll.native()) + " has no " + kFactoryName);
    }
    return RuntimeClient(module, factory, install.type);
}

RuntimeClient::RuntimeClient(RuntimeClient&& other) noexcept
    : m_module(std::exchange(other.m_module, nullptr)),
      m_factory(std::exchange(other.m_factory, nullptr)), m_type(other.m_type)
{
}

RuntimeClient::~RuntimeClient()
{
    if (m_module != nullptr) {
        ::FreeLibrary(m_module);
    }
}

HRESULT RuntimeClient::create_environment(
    const std::wstring& user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const
{
    return m_factory(TRUE, static_cast<int>(m_type), user_data_folder.c_str(), options, handler);
}

} // namespace orvane::platform::win
