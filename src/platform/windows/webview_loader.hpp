#pragma once

// Finds the WebView2 runtime and creates web-view environments from it.
//
// The SDK's own loader is an MSVC library that MinGW cannot link, and its DLL form would
// be a second file beside the launcher. What that loader does is small and documented
// by Microsoft and by the open-source web-view libraries that carry their own: a folder
// an administrator pinned (an environment variable or a group policy) wins; otherwise the
// Evergreen runtime's installer records its version folder in the registry. Either
// folder holds the runtime's client DLL, which creates the environment.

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

/// The environment variable that pins the runtime folder for the programs it reaches.
inline constexpr std::wstring_view kFolderVariable = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";

/// The group policy that pins the runtime folder: a key whose values are named after the
/// programs they apply to (an application user model id, an executable's file name, or
/// `*` for every program) and hold the folder.
inline constexpr std::wstring_view kFolderPolicyKey =
    L"Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";

/// What the client DLL is told about the runtime it belongs to. The numbers are the
/// DLL's; jchv/OpenWebView2Loader and webview/webview's loader pass the same ones.
enum class RuntimeType : int {
    /// An Evergreen runtime its installer keeps up to date.
    installed = 0,
    /// A runtime in a folder given to the loader (a fixed version, or a preview channel).
    fixed_folder = 1,
};

/// One registry place an install may be recorded in.
struct RuntimeSource {
    HKEY root;
    /// KEY_WOW64_32KEY or KEY_WOW64_64KEY: which view of the registry to read.
    REGSAM view;
    /// Named in the reasons: "per-machine" or "per-user".
    std::string_view kind;
};

/// One registry root the folder policy is read under.
struct PolicySource {
    HKEY root;
    /// Named in the reasons: "HKLM" or "HKCU".
    std::string_view name;
};

/// Everything the search reads, gathered so that tests can stand in for the process's
/// environment and registry.
struct RuntimeSearch {
    /// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER's value; empty when it is not set.
    std::wstring folder_variable;
    /// Where the folder policy is read, in order.
    std::vector<PolicySource> policy_roots;
    /// The policy value names that apply to this program, in the order they are tried.
    std::vector<std::wstring> policy_names;
    /// The folder a relative pinned folder is taken from: the executable's.
    std::filesystem::path program_folder;
    /// The places the Evergreen runtime is recorded in, in the order they are tried.
    std::vector<RuntimeSource> installs;
};

/// The places Windows installs record the runtime in, in the order they are tried: the
/// per-user install first, then the per-machine one.
[[nodiscard]] std::vector<RuntimeSource> installed_runtime_sources();

/// The search as this process makes it: its environment, the policy under HKLM and then
/// HKCU for its app user model id (when it has one), its executable's name and `*`, and
/// the installed runtime's records.
[[nodiscard]] RuntimeSearch runtime_search_for_this_process();

/// A runtime whose client DLL exists.
struct RuntimeInstall {
    /// The runtime's folder: an installed runtime's ...\EdgeWebView\Application\<version>,
    /// or the pinned folder.
    std::filesystem::path folder;
    /// Its version: an installed runtime's folder name; for a pinned folder the client
    /// DLL's product version, or the folder's name when the DLL carries none.
    std::string version;
    /// The client DLL in that folder, EBWebView\<architecture>\EmbeddedBrowserWebView.dll.
    std::filesystem::path client_dll;
    /// Where it was found, for messages: "per-user", "per-machine", or the variable or
    /// policy that pinned it.
    std::string kind;
    /// What the client DLL is told about it.
    RuntimeType type = RuntimeType::installed;
};

/// Compares two dotted version numbers (131.0.2903.40) part by part as numbers.
/// Returns a negative number, zero or a positive number; nullopt when either is not
/// four numbers separated by dots.
[[nodiscard]] std::optional<int> compare_versions(std::string_view a, std::string_view b);

/// Looks for a usable runtime, at least kMinimumRuntime. A folder pinned by the
/// variable or the policy is the only one tried. Otherwise the installs are tried in
/// order: one whose recorded folder is too old or lacks the client DLL is passed over.
/// Fails with the reason of the candidate that came closest (recorded but unusable beats
/// not recorded), in words for the start-up failure message.
[[nodiscard]] tl::expected<RuntimeInstall, std::string> find_runtime(const RuntimeSearch& search);

/// The runtime's client DLL, loaded; unloaded on destruction.
class RuntimeClient {
public:
    /// Loads `install.client_dll` and finds its environment factory. The reason names
    /// the file and the system's error.
    [[nodiscard]] static tl::expected<RuntimeClient, std::string>
    load(const RuntimeInstall& install);

    RuntimeClient(RuntimeClient&& other) noexcept;
    RuntimeClient& operator=(RuntimeClient&&) = delete;
    ~RuntimeClient();

    /// Starts creating an environment whose browser data lives in `user_data_folder`;
    /// `handler` is called when it exists or has failed. The DLL is told the runtime type
    /// of the install it was loaded from. The HRESULT says whether the creation started.
    HRESULT
    create_environment(const std::wstring& user_data_folder,
                       ICoreWebView2EnvironmentOptions* options,
                       ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;

private:
    using Factory = HRESULT(STDMETHODCALLTYPE*)(
        BOOL, int, PCWSTR, IUnknown*, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    RuntimeClient(HMODULE module, Factory factory, RuntimeType type) noexcept
        : m_module(module), m_factory(factory), m_type(type)
    {
    }
    HMODULE m_module;
    Factory m_factory;
    RuntimeType m_type;
};

} // namespace orvane::platform::win
