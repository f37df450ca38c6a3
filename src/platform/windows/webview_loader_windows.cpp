#include "platform/windows/webview_loader.hpp"

#include <charconv>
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
/// already running for the same data folder, the kind of runtime (0, an installed
/// Evergreen runtime), the data folder, the options and the completion handler.
constexpr const char* kFactoryName = "CreateWebViewEnvironmentWithOptionsInternal";
constexpr int kInstalledRuntime = 0;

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

/// The string value `name` of `key` under `source`, or nullopt when the key or the
/// value does not exist or is empty.
std::optional<std::wstring> read_string(const RuntimeSource& source, std::wstring_view key, std::wstring_view name)
{
    const std::wstring key_text(key);
    const std::wstring name_text(name);
    HKEY opened = nullptr;
    if (::RegOpenKeyExW(source.root, key_text.c_str(), 0, KEY_QUERY_VALUE | source.view, &opened) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::optional<std::wstring> result;
    DWORD bytes = 0;
    if (::RegGetValueW(opened, nullptr, name_text.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) ==
            ERROR_SUCCESS &&
        bytes > sizeof(wchar_t)) {
        std::wstring value(bytes / sizeof(wchar_t), L'\0');
        if (::RegGetValueW(opened, nullptr, name_text.c_str(), RRF_RT_REG_SZ, nullptr, value.data(), &bytes) ==
            ERROR_SUCCESS) {
            value.resize(::wcsnlen(value.c_str(), value.size()));
            if (!value.empty()) {
                result = std::move(value);
            }
        }
    }
    ::RegCloseKey(opened);
    return result;
}

/// How close a source came to a usable runtime; the closest one's reason is reported.
enum class Closeness { not_recorded, unreadable, too_old, incomplete };

} // namespace

std::vector<RuntimeSource> installed_runtime_sources()
{
    return {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "per-machine"},
            {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, "per-machine"},
            {HKEY_CURRENT_USER, KEY_WOW64_64KEY, "per-user"}};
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

tl::expected<RuntimeInstall, std::string> find_runtime(const std::vector<RuntimeSource>& sources,
                                                       std::string_view minimum)
{
    Closeness closest = Closeness::not_recorded;
    std::string reason = "the Microsoft Edge WebView2 Runtime is not installed";
    const auto note = [&](Closeness closeness, std::string text) {
        if (closeness >= closest) {
            closest = closeness;
            reason = std::move(text);
        }
    };
    for (const auto& source : sources) {
        auto recorded = read_string(source, kRuntimeStateKey, kRuntimeFolderValue);
        if (!recorded) {
            continue;
        }
        // The folder may be recorded with a trailing separator.
        while (!recorded->empty() && (recorded->back() == L'\\' || recorded->back() == L'/')) {
            recorded->pop_back();
        }
        const std::filesystem::path folder(*recorded);
        const std::string version = narrow(folder.filename().native());
        const auto order = compare_versions(version, minimum);
        if (!order) {
            note(Closeness::unreadable, "the " + std::string(source.kind) +
                                            " WebView2 Runtime is recorded with a folder whose name is no version (" +
                                            narrow(folder.native()) + ")");
            continue;
        }
        if (*order < 0) {
            note(Closeness::too_old, "the " + std::string(source.kind) + " WebView2 Runtime " + version +
                                         " is older than " + std::string(minimum) + ", which the launcher needs");
            continue;
        }
        auto client = folder / L"EBWebView" / kArchitecture / L"EmbeddedBrowserWebView.dll";
        std::error_code error;
        if (!std::filesystem::is_regular_file(client, error)) {
            note(Closeness::incomplete, "the " + std::string(source.kind) + " WebView2 Runtime " + version +
                                            " is damaged: " + narrow(client.native()) + " is missing");
            continue;
        }
        return RuntimeInstall{folder, version, std::move(client), source.kind};
    }
    return tl::unexpected(std::move(reason));
}

tl::expected<RuntimeClient, std::string> RuntimeClient::load(const RuntimeInstall& install)
{
    // The runtime's own folder is searched for the DLL's dependencies, not the launcher's
    // or the current folder.
    HMODULE module = ::LoadLibraryExW(install.client_dll.c_str(), nullptr,
                                      LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        const DWORD error = ::GetLastError();
        return tl::unexpected("the WebView2 Runtime " + install.version + " cannot be loaded from " +
                              narrow(install.client_dll.native()) + ": " + error_text(static_cast<int>(error)));
    }
    auto factory = reinterpret_cast<Factory>(reinterpret_cast<void*>(::GetProcAddress(module, kFactoryName)));
    if (factory == nullptr) {
        ::FreeLibrary(module);
        return tl::unexpected("the WebView2 Runtime " + install.version + " is damaged: " +
                              narrow(install.client_dll.native()) + " has no " + kFactoryName);
    }
    return RuntimeClient(module, factory);
}

RuntimeClient::RuntimeClient(RuntimeClient&& other) noexcept
    : m_module(std::exchange(other.m_module, nullptr)), m_factory(std::exchange(other.m_factory, nullptr))
{
}

RuntimeClient::~RuntimeClient()
{
    if (m_module != nullptr) {
        ::FreeLibrary(m_module);
    }
}

HRESULT RuntimeClient::create_environment(const std::wstring& user_data_folder,
                                          ICoreWebView2EnvironmentOptions* options,
                                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const
{
    return m_factory(TRUE, kInstalledRuntime, user_data_folder.c_str(), options, handler);
}

} // namespace orvane::platform::win
