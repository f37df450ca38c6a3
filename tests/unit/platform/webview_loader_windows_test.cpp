#include "platform/windows/webview_loader.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <string>

// The loader's search, against runtime installs planted in the registry. Each test
// plants its entries under a key of its own in HKCU that stands for HKLM (per-machine)
// and HKCU (per-user), so that tests running side by side never see each other's.
namespace orvane::platform::win {
namespace {

constexpr std::string_view kMinimum = kMinimumRuntime;

class PlantedRegistry {
public:
    PlantedRegistry()
    {
        m_path = L"Software\\OrvaneTests\\webview-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                 std::to_wstring(::GetTickCount64());
        m_machine = create(m_path + L"\\machine");
        m_user = create(m_path + L"\\user");
    }
    ~PlantedRegistry()
    {
        ::RegCloseKey(m_machine);
        ::RegCloseKey(m_user);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, m_path.c_str());
    }
    PlantedRegistry(const PlantedRegistry&) = delete;
    PlantedRegistry& operator=(const PlantedRegistry&) = delete;

    [[nodiscard]] std::vector<RuntimeSource> sources() const
    {
        return {{m_machine, KEY_WOW64_64KEY, "per-machine"}, {m_user, KEY_WOW64_64KEY, "per-user"}};
    }

    /// Records `folder` as an install's version folder, as the runtime's installer does.
    void record(bool per_user, const std::filesystem::path& folder) const
    {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(per_user ? m_user : m_machine, std::wstring(kRuntimeStateKey).c_str(), 0,
                                    nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::wstring value = folder.native();
        ASSERT_EQ(::RegSetValueExW(key, std::wstring(kRuntimeFolderValue).c_str(), 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        ::RegCloseKey(key);
    }

private:
    static HKEY create(const std::wstring& path)
    {
        HKEY key = nullptr;
        EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                    nullptr),
                  ERROR_SUCCESS);
        return key;
    }
    std::wstring m_path;
    HKEY m_machine = nullptr;
    HKEY m_user = nullptr;
};

/// A version folder as the runtime installs it, with a client DLL (any bytes: the
/// search only checks that the file is there).
std::filesystem::path runtime_folder(const test::TempDir& dir, std::string_view where, std::string_view version,
                                     bool with_client = true)
{
    auto folder = dir / std::string(where) / "Application" / std::string(version);
    test::write(folder / "msedgewebview2.exe", "stand-in");
    if (with_client) {
        test::write(folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll", "stand-in");
    }
    return folder;
}

TEST(WebViewLoader, ComparesVersionsAsNumbers)
{
    struct Case {
        std::string_view a, b;
        std::optional<int> order;
    };
    const Case cases[] = {
        {"131.0.2903.40", "131.0.2903.40", 0},
        {"131.0.2903.9", "131.0.2903.40", -1},
        {"1000.0.0.0", "999.9.9999.99", 1},
        {"132.0.1000.0", "131.0.2903.40", 1},
        {"131.0.2903", "131.0.2903.40", std::nullopt},
        {"131.0.2903.40.1", "131.0.2903.40", std::nullopt},
        {"131.0.x.40", "131.0.2903.40", std::nullopt},
        {"Application", "131.0.2903.40", std::nullopt},
        {"", "131.0.2903.40", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    }
    // The runtime the environment options name comes from the SDK header; the launcher
    // must accept it itself.
    EXPECT_GE(compare_versions(ORVANE_WEBVIEW2_SDK_TARGET, kMinimumRuntime), 0);
}

TEST(WebViewLoader, NothingRecordedMeansNotInstalled)
{
    PlantedRegistry registry;
    auto found = find_runtime(registry.sources(), kMinimum);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "the Microsoft Edge WebView2 Runtime is not installed");
}

TEST(WebViewLoader, TakesEveryRuntimeMicrosoftsLoaderTakes)
{
    struct Case {
        std::string_view version;
        bool taken;
    };
    const Case cases[] = {
        {"86.0.616.0", true}, {"86.0.615.99", false},  {"85.0.564.68", false},
        {"86.1.0.0", true},   {"131.0.2903.40", true}, {"140.0.3485.54", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        test::TempDir dir;
        PlantedRegistry registry;
        registry.record(false, runtime_folder(dir, "machine", c.version));
        auto found = find_runtime(registry.sources(), kMinimumRuntime);
        if (c.taken) {
            ASSERT_TRUE(found) << found.error();
            EXPECT_EQ(found->version, c.version);
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), "the per-machine WebView2 Runtime " + std::string(c.version) +
                                         " is older than 86.0.616.0, which the launcher needs");
        }
    }
}

TEST(WebViewLoader, FindsAPerUserAndAPerMachineInstallAndPrefersPerMachine)
{
    test::TempDir dir;
    PlantedRegistry registry;
    const auto user = runtime_folder(dir, "user", "140.0.3485.54");
    registry.record(true, user);

    auto found = find_runtime(registry.sources(), kMinimum);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->kind, "per-user");
    EXPECT_EQ(found->version, "140.0.3485.54");
    EXPECT_EQ(found->folder, user);
    EXPECT_EQ(found->client_dll, user / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");

    // The installer may record the folder with a trailing separator.
    const auto machine = runtime_folder(dir, "machine", kMinimum);
    registry.record(false, machine.native() + L"\\");
    found = find_runtime(registry.sources(), kMinimum);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->kind, "per-machine");
    EXPECT_EQ(found->version, kMinimum);
    EXPECT_EQ(found->folder, machine);
}

TEST(WebViewLoader, UnusableInstallsArePassedOverAndTheClosestReasonIsGiven)
{
    struct Case {
        const char* name;
        std::string_view version;
        bool with_client;
        std::string reason_start;
    };
    const Case cases[] = {
        {"too old", "85.0.564.68", true,
         "the per-machine WebView2 Runtime 85.0.564.68 is older than 86.0.616.0, which the launcher needs"},
        {"folder without the runtime", "140.0.3485.54", false,
         "the per-machine WebView2 Runtime 140.0.3485.54 is damaged: "},
        {"folder name no version", "Application", true,
         "the per-machine WebView2 Runtime is recorded with a folder whose name is no version ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        PlantedRegistry registry;
        const auto machine = runtime_folder(dir, "machine", c.version, c.with_client);
        registry.record(false, machine);

        auto found = find_runtime(registry.sources(), kMinimum);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().substr(0, c.reason_start.size()), c.reason_start) << found.error();
        if (!c.with_client) {
            EXPECT_NE(found.error().find("EmbeddedBrowserWebView.dll is missing"), std::string::npos)
                << found.error();
        }

        // A good per-user install is still found behind the unusable per-machine one.
        const auto user = runtime_folder(dir, "user", "141.0.3537.57");
        registry.record(true, user);
        found = find_runtime(registry.sources(), kMinimum);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->kind, "per-user");
    }
}

TEST(WebViewLoader, AClientThatIsNoDllIsAReasonNotACrash)
{
    test::TempDir dir;
    PlantedRegistry registry;
    registry.record(true, runtime_folder(dir, "user", "140.0.3485.54"));
    auto found = find_runtime(registry.sources(), kMinimum);
    ASSERT_TRUE(found) << found.error();

    auto client = RuntimeClient::load(*found);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().rfind("the WebView2 Runtime 140.0.3485.54 cannot be loaded from ", 0), 0u)
        << client.error();
}

} // namespace
} // namespace orvane::platform::win
