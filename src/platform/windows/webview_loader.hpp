#pragma once

// Finds the installed WebView2 runtime and creates web-view environments from it.
//
// The SDK's own loader is an MSVC library that MinGW cannot link, and its DLL form would
// be a second file beside the launcher. What that loader does is small and documented
// by the open-source web-view libraries that carry their own: the Evergreen runtime's
// installer records its version folder in the registry, and the folder holds the
// runtime's client DLL, which creates the environment.

#include "platform/windows/win32.hpp"

#include <WebView2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace orvane::platform::win {

/// The oldest runtime the launcher takes: the first one Microsoft released with a stable
/// API (SDK 1.0.622.22), and the oldest one Microsoft's own loader accepts. Interfaces
/// newer than that are asked for with QueryInterface and done without when missing.
/// The environment options still name the SDK's own target version.
inline constexpr std::string_view kMinimumRuntime = "86.0.616.0";

/// Where the Evergreen runtime's installer records the runtime's version folder: the
/// client-state key of its stable channel, value `EBWebView`. A per-machine install
/// writes it under HKLM in the 32-bit registry view (the updater is a 32-bit program),
/// a per-user install under HKCU.
inline constexpr std::wstring_view kRuntimeStateKey =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr std::wstring_view kRuntimeFolderValue = L"EBWebView";

/// One registry place an install may be recorded in.
struct RuntimeSource {
    HKEY root;
    /// KEY_WOW64_32KEY or KEY_WOW64_64KEY: which view of the registry to read.
    REGSAM view;
    /// Named in the reasons: "per-machine" or "per-user".
    std::string_view kind;
};

/// The places Windows installs record the runtime in, in the order they are tried: the
/// per-machine install first (what Windows 11 ships and administrators deploy), then the
/// per-user one the installer makes without elevation.
[[nodiscard]] std::vector<RuntimeSource> installed_runtime_sources();

/// A runtime found in the registry whose client DLL exists.
struct RuntimeInstall {
    /// The runtime's version folder, ...\EdgeWebView\Application\<version>.
    std::filesystem::path folder;
    /// Its version, the folder's name.
    std::string version;
    /// The client DLL in that folder, EBWebView\<architecture>\EmbeddedBrowserWebView.dll.
    std::filesystem::path client_dll;
    std::string_view kind;
};

/// Compares two dotted version numbers (131.0.2903.40) part by part as numbers.
/// Returns a negative number, zero or a positive number; nullopt when either is not
/// four numbers separated by dots.
[[nodiscard]] std::optional<int> compare_versions(std::string_view a, std::string_view b);

/// Looks for a usable runtime in `sources`, in order: a source whose recorded folder is
/// older than `minimum` or lacks the client DLL is passed over. Fails with the reason
/// of the source that came closest (recorded but unusable beats not recorded), in words
/// for the start-up failure message.
[[nodiscard]] tl::expected<RuntimeInstall, std::string>
find_runtime(const std::vector<RuntimeSource>& sources, std::string_view minimum);

/// The runtime's client DLL, loaded; unloaded on destruction.
class RuntimeClient {
public:
    /// Loads `install.client_dll` and finds its environment factory. The reason names
    /// the file and the system's error.
    [[nodiscard]] static tl::expected<RuntimeClient, std::string> load(const RuntimeInstall& install);

    RuntimeClient(RuntimeClient&& other) noexcept;
    RuntimeClient& operator=(RuntimeClient&&) = delete;
    ~RuntimeClient();

    /// Starts creating an environment whose browser data lives in `user_data_folder`;
    /// `handler` is called when it exists or has failed. The HRESULT says whether the
    /// creation started.
    HRESULT create_environment(const std::wstring& user_data_folder, ICoreWebView2EnvironmentOptions* options,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;

private:
    using Factory = HRESULT(STDMETHODCALLTYPE*)(BOOL, int, PCWSTR, IUnknown*,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    RuntimeClient(HMODULE module, Factory factory) noexcept : m_module(module), m_factory(factory) {}
    HMODULE m_module;
    Factory m_factory;
};

} // namespace orvane::platform::win
