/*
 * Plants runtime folders in a temporary directory and registry records under a private key, then
 * checks what find_runtime picks or which reason it gives. PlantedRegistry turns the process's
 * real RuntimeSearch into one that reads the planted keys, while plant_runtime and
 * installed_runtime lay out the folders those records point at. A test plants first and searches
 * afterwards, because the records are read when find_runtime runs. The last tests go on to
 * RuntimeClient::load, using the fixture DLL to see what its factory was told.
 */
#include "platform/windows/webview_loader.hpp"

#include "platform/dirs.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <string>

// The loader's search, against runtimes planted in the registry and on disk. Each test
// plants its entries under a key of its own in HKCU that stands for HKLM (per-machine)
// and HKCU (per-user), so that tests running side by side never see each other's. The
// search itself is the one this process makes, with only its roots and its environment
// variable replaced: the order of the places and the policy's value names stay real.
namespace orvane::platform::win {
namespace {

/// A runtime version spelled from its four parts.
std::string version(int major, int minor, int build, int patch)
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
           std::to_string(patch);
}

/// The oldest runtime taken, and others around it.
const std::string kOldest(kMinimumRuntime);
// Has to stay below kMinimumRuntime, since a case expects it to be refused. A lowered minimum
// means choosing a new value here.
const std::string kJustBefore = version(86, 0, 615, 99);
const std::string kTooOld = version(85, 0, 564, 68);
// Its build number 0 is smaller than the 615 of kJustBefore, yet it must be accepted: the minor
// version decides before the build is looked at.
const std::string kNewerMinor = version(86, 1, 0, 0);

// Owns a registry subtree with one key standing for each real root. The constructor creates the
// keys, record and pin fill them, search points a RuntimeSearch at them, and the destructor closes
// both handles and deletes the tree. The object must therefore outlive the find_runtime calls that
// use its search.
class PlantedRegistry {
public:
    PlantedRegistry()
    {
        // The process id keeps test programs running at the same time apart. Within one process no
        // two of these objects live at once, so a repeated tick count would only reuse a path that
        // the earlier destructor had already cleared.
        m_path = L"Software\\OrvaneTests\\webview-" + std::to_wstring(::GetCurrentProcessId()) +
                 L"-" + std::to_wstring(::GetTickCount64());
        m_machine = create(m_path + L"\\machine");
        m_user = create(m_path + L"\\user");
    }
    ~PlantedRegistry()
    {
        ::RegCloseKey(m_machine);
        ::RegCloseKey(m_user);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, m_path.c_str());
    }
    // A copy would close the same two handles and delete the same tree a second time.
    PlantedRegistry(const PlantedRegistry&) = delete;
    PlantedRegistry& operator=(const PlantedRegistry&) = delete;

    /// This process's search, reading the planted keys, with `variable` as the value of
    /// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER and `program_folder` as the executable's folder.
    [[nodiscard]] RuntimeSearch search(const std::filesystem::path& program_folder = {},
                                       std::wstring variable = {}) const
    {
        // Starting from the real search keeps its policy value names and the order of its sources.
        // Only what would depend on the machine running the tests is replaced below.
        RuntimeSearch search = runtime_search_for_this_process();
        search.folder_variable = std::move(variable);
        search.program_folder = program_folder;
        for (auto& source : search.policy_roots) {
            source.root = stand_in(source.root);
        }
        // The kind text of a source is left alone, so a result still says "per-machine" or
        // "per-user" although both are now read from below HKCU.
        for (auto& source : search.installs) {
            source.root = stand_in(source.root);
            // set() writes without a view flag, which in a 64-bit program means the 64-bit view.
            // Reading through that same view makes sure the search looks where the record was
            // planted, whatever view the source asked for before.
            source.view = KEY_WOW64_64KEY;
        }
        return search;
    }

    /// Records `folder` as an install's version folder, as the runtime's installer does.
    void record(bool per_user, const std::filesystem::path& folder) const
    {
        set(per_user, kRuntimeStateKey, kRuntimeFolderValue, folder.native());
    }

    /// Pins `folder` by the policy, under the value `name`, as an administrator does.
    void pin(bool per_user, std::wstring_view name, const std::filesystem::path& folder) const
    {
        set(per_user, kFolderPolicyKey, name, folder.native());
    }

private:
    // Accepts only the two predefined roots. Any other handle is reported as a failure, because it
    // would otherwise pass unnoticed as the machine's key. search() must hand in a source's root
    // before overwriting it, as a planted key is not accepted here either.
    HKEY stand_in(HKEY real) const
    {
        EXPECT_TRUE(real == HKEY_LOCAL_MACHINE || real == HKEY_CURRENT_USER);
        return real == HKEY_CURRENT_USER ? m_user : m_machine;
    }
    // Shared by record and pin. An existing key is opened rather than replaced, so several policy
    // values can sit side by side in one key, while writing the same value name again overwrites
    // it. One test relies on that to swap the per-user install.
    void set(bool per_user, std::wstring_view key_path, std::wstring_view name,
             const std::wstring& value) const
    {
        HKEY key = nullptr;
        // The views are copied into strings because the registry functions need a terminating NUL,
        // which a string_view does not promise.
        ASSERT_EQ(::RegCreateKeyExW(per_user ? m_user : m_machine, std::wstring(key_path).c_str(),
                                    0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and includes the terminator: a value of 5 characters takes (5 + 1)
        // * 2 = 12 bytes.
        ASSERT_EQ(::RegSetValueExW(key, std::wstring(name).c_str(), 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        ::RegCloseKey(key);
    }
    // Uses EXPECT and not ASSERT, since a fatal assertion can only return from a function without
    // a result. When creation fails the test is marked failed and the null handle is returned.
    static HKEY create(const std::wstring& path)
    {
        HKEY key = nullptr;
        EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }
    // Kept for the destructor, which deletes the tree by its path below HKCU after the handles are
    // closed.
    std::wstring m_path;
    // Both handles stay open for the object's whole life: set() creates subkeys below them, and
    // the searches handed out carry them as roots.
    HKEY m_machine = nullptr;
    HKEY m_user = nullptr;
};

/// What a planted runtime folder holds as its client DLL.
enum class Client {
    /// Nothing: the folder holds no runtime.
    none,
    /// A file of a few bytes: there, but no DLL and without a version resource.
    stand_in,
    /// webview_client_fixture.dll, which states version kFixtureVersion and records how
    /// its factory was called.
    fixture,
};
// Has to equal the version in webview_client_fixture.rc. The pinned-folder cases compare it with
// the version that find_runtime reads from the DLL.
constexpr std::string_view kFixtureVersion = "120.0.2210.91";

std::filesystem::path client_dll(const std::filesystem::path& folder)
{
    // Used both to plant the DLL and to state the path that find_runtime must report, so it has to
    // follow the layout the loader looks for. The x64 part ties these tests to a 64-bit x86 build.
    return folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
}

/// A runtime folder as the runtime's installer or a fixed-version package lays it out.
std::filesystem::path plant_runtime(const std::filesystem::path& folder,
                                    Client client = Client::stand_in)
{
    // Written for every kind of client, Client::none included. Such a folder therefore lacks only
    // the DLL, and the reasons checked later name the DLL as the missing file.
    test::write(folder / "msedgewebview2.exe", "stand-in");
    if (client == Client::stand_in) {
        test::write(client_dll(folder), "stand-in");
    } else if (client == Client::fixture) {
        // copy_file makes no folders, so the parent has to exist first. It also refuses to
        // overwrite, which means a fixture can be planted only once in a given folder. The source
        // DLL must lie beside the test program.
        std::filesystem::create_directories(client_dll(folder).parent_path());
        std::filesystem::copy_file(current_exe()->parent_path() / "webview_client_fixture.dll",
                                   client_dll(folder));
    }
    return folder;
}

/// An installed runtime's version folder.
std::filesystem::path installed_runtime(const test::TempDir& dir, std::string_view where,
                                        std::string_view version, Client client = Client::stand_in)
{
    return plant_runtime(dir / std::string(where) / "Application" / std::string(version), client);
}

TEST(WebViewLoader, ComparesVersionsAsNumbers)
{
    // The order is -1, 0 or 1, and nullopt when a text is not exactly four numbers separated by
    // dots.
    struct Case {
        std::string_view a, b;
        std::optional<int> order;
    };
    // Comparing as text would get two of these wrong: "9" sorts after "40" and "1000" before
    // "999", while as numbers 9 < 40 and 1000 > 999. Three parts, five parts, a letter and an
    // empty text have no order at all, and are not padded or cut to fit.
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
    auto found = find_runtime(registry.search());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "the Microsoft Edge WebView2 Runtime is not installed");
}

TEST(WebViewLoader, TakesEveryRuntimeMicrosoftsLoaderTakes)
{
    struct Case {
        std::string version;
        bool taken;
    };
    const Case cases[] = {
        {kOldest, true},     {kJustBefore, false},    {kTooOld, false},
        {kNewerMinor, true}, {"131.0.2903.40", true}, {"140.0.3485.54", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        test::TempDir dir;
        PlantedRegistry registry;
        // Only the machine's record is written, which is why the refusal below speaks of the
        // per-machine runtime.
        registry.record(false, installed_runtime(dir, "machine", c.version));
        auto found = find_runtime(registry.search());
        if (c.taken) {
            ASSERT_TRUE(found) << found.error();
            EXPECT_EQ(found->version, c.version);
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), "the per-machine WebView2 Runtime " + c.version +
                                         " is older than " + kOldest +
                                         ", which the launcher needs");
        }
    }
}

TEST(WebViewLoader, PrefersThePlayersOwnInstallToTheMachines)
{
    test::TempDir dir;
    PlantedRegistry registry;
    const auto machine = installed_runtime(dir, "machine", "141.0.3537.57");
    // With no per-user record yet, the search has to go on to the machine's install. The same
    // registry is searched again further down, so the added per-user record is the only
    // difference.
    registry.record(false, machine);

    auto found = find_runtime(registry.search());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->kind, "per-machine");
    EXPECT_EQ(found->type, RuntimeType::installed);

    // The installer may record the folder with a trailing separator. The per-user
    // install wins although it is the older one.
    const auto user = installed_runtime(dir, "user", "140.0.3485.54");
    // A path that ends in a separator has an empty file name. The separator must be dropped before
    // the version is read from the name, and the folder reported must equal the one without it.
    registry.record(true, user.native() + L"\\");
    found = find_runtime(registry.search());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->kind, "per-user");
    EXPECT_EQ(found->version, "140.0.3485.54");
    EXPECT_EQ(found->folder, user);
    EXPECT_EQ(found->client_dll, client_dll(user));
    EXPECT_EQ(found->type, RuntimeType::installed);
}

TEST(WebViewLoader, UnusableInstallsArePassedOverAndTheClosestReasonIsGiven)
{
    // Only the start of the reason is given, because some reasons go on with a path in the
    // temporary folder that is not known here.
    struct Case {
        const char* name;
        std::string_view version;
        Client client;
        std::string reason_start;
    };
    // The three ways an install can fail, each as the sole record: a valid version below the
    // minimum, a good version name without a client DLL, and a complete folder whose name cannot
    // be read as a version.
    const Case cases[] = {
        {"too old", kTooOld, Client::stand_in,
         "the per-user WebView2 Runtime " + kTooOld + " is older than " + kOldest +
             ", which the launcher needs"},
        {"folder without the runtime", "140.0.3485.54", Client::none,
         "the per-user WebView2 Runtime 140.0.3485.54 is damaged: "},
        {"folder name no version", "Application", Client::stand_in,
         "the per-user WebView2 Runtime is recorded with a folder whose name is no version ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        PlantedRegistry registry;
        const auto user = installed_runtime(dir, "user", c.version, c.client);
        registry.record(true, user);

        auto found = find_runtime(registry.search());
        ASSERT_FALSE(found);
        // substr stops at the end of a shorter error, so an unexpected brief message shows up as a
        // mismatch. The full error is printed alongside.
        EXPECT_EQ(found.error().substr(0, c.reason_start.size()), c.reason_start) << found.error();
        if (c.client == Client::none) {
            EXPECT_NE(found.error().find(client_dll(user).string() + " is missing"),
                      std::string::npos)
                << found.error();
        }

        // A good per-machine install is still found behind the unusable per-user one.
        registry.record(false, installed_runtime(dir, "machine", "141.0.3537.57"));
        // The unusable per-user record is still there, so this result shows that a failed install
        // does not end the search, unlike a failed pinned folder.
        found = find_runtime(registry.search());
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->kind, "per-machine");
    }

    // When every install fails, the one that came closest speaks: a damaged install
    // over an old one over one whose folder says nothing, whatever their order.
    test::TempDir dir;
    // A fresh registry, now with two unusable installs at once. The loop above had at most one bad
    // record at a time.
    PlantedRegistry registry;
    registry.record(true, installed_runtime(dir, "user", "Application"));
    registry.record(false, installed_runtime(dir, "machine", kTooOld));
    auto found = find_runtime(registry.search());
    ASSERT_FALSE(found);
    // rfind with position 0 can match only at the very start, so a result of 0 means the error
    // begins with this text. The per-machine reason wins here although the per-user install has
    // precedence.
    EXPECT_EQ(found.error().rfind("the per-machine WebView2 Runtime " + kTooOld + " is older", 0),
              0u)
        << found.error();

    // Replaces the per-user record and leaves the outdated per-machine one. Now the per-user
    // reason wins, so the choice follows the kind of failure and not simply the last or the first
    // install tried.
    registry.record(true, installed_runtime(dir, "user2", "140.0.3485.54", Client::none));
    found = find_runtime(registry.search());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().rfind("the per-user WebView2 Runtime 140.0.3485.54 is damaged", 0), 0u)
        << found.error();
}

/// Where a test pins a runtime folder.
enum class Pin { variable, machine_policy, user_policy };

TEST(WebViewLoader, APinnedFolderIsTakenBeforeAnyInstall)
{
    const std::string variable = "the environment variable WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
    // The expected texts name HKLM and HKCU although the values are read from planted keys, so the
    // description of a policy must not be derived from the handle that was opened.
    const std::string policy =
        "Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";
    // value_name is the policy's registry value, either a program's name or * for all programs. It
    // stays empty and unused for the environment variable.
    struct Pinning {
        Pin where;
        std::wstring_view value_name;
        std::string folder;
    };
    struct Case {
        const char* name;
        std::vector<Pinning> pins;
        /// The folder that holds a runtime; the other pins point at empty folders.
        std::string folder;
        Client client;
        std::string kind;
        std::string_view version;
    };
    // Precedence runs from the variable to the machine's policy to the user's policy, and within
    // one policy key from the program's name to *. In the cases with two pins the losing one
    // points at "other", which holds no runtime, so choosing it would give an error. The folder
    // 99.0.1150.38 with the fixture DLL must report 120.0.2210.91; the name counts only when the
    // DLL states no version. The value test_platform.exe has to match the test program's file
    // name.
    const Case cases[] = {
        {"variable, version from the client DLL",
         {{Pin::variable, {}, "fixed"}},
         "fixed",
         Client::fixture,
         variable,
         kFixtureVersion},
        {"the DLL's version beats the folder's name",
         {{Pin::variable, {}, "99.0.1150.38"}},
         "99.0.1150.38",
         Client::fixture,
         variable,
         kFixtureVersion},
        {"a DLL without a version: the folder's name",
         {{Pin::variable, {}, "131.0.2903.40"}},
         "131.0.2903.40",
         Client::stand_in,
         variable,
         "131.0.2903.40"},
        {"machine policy for every program",
         {{Pin::machine_policy, L"*", "fixed"}},
         "fixed",
         Client::fixture,
         "the policy HKLM\\" + policy + " (value *)",
         kFixtureVersion},
        {"user policy for this program",
         {{Pin::user_policy, L"test_platform.exe", "fixed"}},
         "fixed",
         Client::fixture,
         "the policy HKCU\\" + policy + " (value test_platform.exe)",
         kFixtureVersion},
        {"the variable beats the policy",
         {{Pin::machine_policy, L"test_platform.exe", "other"}, {Pin::variable, {}, "fixed"}},
         "fixed",
         Client::fixture,
         variable,
         kFixtureVersion},
        {"this program's name beats *",
         {{Pin::machine_policy, L"*", "other"},
          {Pin::machine_policy, L"test_platform.exe", "fixed"}},
         "fixed",
         Client::fixture,
         "the policy HKLM\\" + policy + " (value test_platform.exe)",
         kFixtureVersion},
        {"the machine's policy beats the user's",
         {{Pin::user_policy, L"test_platform.exe", "other"}, {Pin::machine_policy, L"*", "fixed"}},
         "fixed",
         Client::fixture,
         "the policy HKLM\\" + policy + " (value *)",
         kFixtureVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        PlantedRegistry registry;
        // Installs that would be taken if nothing were pinned.
        registry.record(true, installed_runtime(dir, "user", "140.0.3485.54"));
        registry.record(false, installed_runtime(dir, "machine", "141.0.3537.57"));

        const auto folder = plant_runtime(dir / c.folder, c.client);
        std::wstring pinned_by_variable;
        for (const auto& pin : c.pins) {
            const auto target = dir / pin.folder;
            // Makes the losing folder exist too, so that it is passed over for its rank and not
            // because the path is absent. For the folder already planted this changes nothing.
            std::filesystem::create_directories(target);
            if (pin.where == Pin::variable) {
                pinned_by_variable = target.native();
            } else {
                registry.pin(pin.where == Pin::user_policy, pin.value_name, target);
            }
        }

        // pinned_by_variable stays empty in the policy cases, which leaves the variable out of the
        // decision.
        auto found = find_runtime(registry.search(dir.path(), pinned_by_variable));
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->kind, c.kind);
        EXPECT_EQ(found->folder, folder);
        EXPECT_EQ(found->client_dll, client_dll(folder));
        EXPECT_EQ(found->version, c.version);
        // The type differs from that of a recorded install, and it decides what the client's
        // factory is told later on.
        EXPECT_EQ(found->type, RuntimeType::fixed_folder);
    }

    // A relative folder is taken from the executable's folder, as Microsoft's loader
    // takes it, not from the current folder.
    test::TempDir dir;
    PlantedRegistry registry;
    const auto folder = plant_runtime(dir / "runtime" / "fixed", Client::fixture);
    // Both halves of the rule are used at once: the path is joined to the program folder passed to
    // search(), and its trailing separator is dropped, since the folder reported must equal
    // <dir>/runtime/fixed.
    auto found = find_runtime(registry.search(dir.path(), L"runtime\\fixed\\"));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->folder, folder);
}

TEST(WebViewLoader, AnUnusablePinnedFolderIsTheErrorEvenWithARuntimeInstalled)
{
    struct Case {
        const char* name;
        Pin where;
        std::string folder;
        Client client;
        /// The reason after "<folder>, pinned by <where>," (or, for a runtime too old,
        /// the whole reason with the folder and its pinning as {}).
        std::string reason;
    };
    const Case cases[] = {
        {"variable, no runtime", Pin::variable, "empty", Client::none,
         " holds no WebView2 Runtime: "},
        {"policy, no runtime", Pin::machine_policy, "empty", Client::none,
         " holds no WebView2 Runtime: "},
        {"no version anywhere", Pin::variable, "fixed", Client::stand_in,
         " holds a WebView2 Runtime of unknown version: "},
        {"too old by its folder's name", Pin::user_policy, kTooOld, Client::stand_in,
         "the WebView2 Runtime " + kTooOld + " in {} is older than " + kOldest +
             ", which the launcher needs"},
        // Microsoft's loader refuses the browser's own folder (ERROR_NOT_SUPPORTED), even
        // where its files would load.
        {"Microsoft Edge's own folder", Pin::variable,
         "Microsoft\\Edge\\Application\\131.0.2903.40", Client::fixture,
         " is inside Microsoft Edge's own installation, which WebView2 cannot use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        PlantedRegistry registry;
        // A usable install is always on offer. If the search fell back to it, find_runtime would
        // succeed and the test would fail.
        registry.record(true, installed_runtime(dir, "user", "140.0.3485.54"));
        const auto folder = dir / c.folder;
        std::filesystem::create_directories(folder);
        plant_runtime(folder, c.client);
        std::wstring variable;
        std::string where;
        if (c.where == Pin::variable) {
            variable = folder.native();
            where = "the environment variable WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
        } else {
            registry.pin(c.where == Pin::user_policy, L"*", folder);
            where = std::string("the policy ") + (c.where == Pin::user_policy ? "HKCU" : "HKLM") +
                    "\\Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder "
                    "(value *)";
        }

        auto found = find_runtime(registry.search(dir.path(), variable));
        // The text after << is evaluated only when the assertion fails, which is when found holds
        // a runtime to name.
        ASSERT_FALSE(found) << "took " << found->folder;
        const std::string named = folder.string() + ", pinned by " + where + ",";
        if (const auto slot = c.reason.find("{}"); slot != std::string::npos) {
            EXPECT_EQ(found.error(), c.reason.substr(0, slot) + named + c.reason.substr(slot + 2));
        } else {
            EXPECT_EQ(found.error().rfind(named + c.reason, 0), 0u) << found.error();
        }
        if (c.client == Client::none) {
            EXPECT_NE(found.error().find(client_dll(folder).string() + " is missing"),
                      std::string::npos)
                << found.error();
        }
    }
}

TEST(WebViewLoader, TheProcessSearchReadsItsVariableAndNamesItsProgram)
{
    // The variable belongs to the whole process, so it is set just long enough to build one search
    // and removed before anything is checked. Otherwise a failed assertion could leave it behind
    // for later tests.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
                                          L"D:\\Runtimes\\WebView2"));
    const RuntimeSearch search = runtime_search_for_this_process();
    ::SetEnvironmentVariableW(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", nullptr);

    EXPECT_EQ(search.folder_variable, L"D:\\Runtimes\\WebView2");
    // The order matters as much as the content, because the first root with a matching value wins:
    // the machine's policy comes before the user's. The names below are ordered likewise, with the
    // program before *.
    ASSERT_EQ(search.policy_roots.size(), 2u);
    EXPECT_EQ(search.policy_roots[0].root, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(search.policy_roots[1].root, HKEY_CURRENT_USER);
    // This program has no app user model id of its own.
    EXPECT_EQ(search.policy_names, (std::vector<std::wstring>{L"test_platform.exe", L"*"}));
    EXPECT_EQ(search.program_folder, current_exe()->parent_path());
    // Each install record is read from its own root, named as the reasons name it.
    ASSERT_FALSE(search.installs.empty());
    for (const auto& source : search.installs) {
        EXPECT_EQ(source.kind, source.root == HKEY_CURRENT_USER ? "per-user" : "per-machine");
    }
    // With the variable removed the search must hold an empty text, which is also what
    // PlantedRegistry::search passes when nothing is pinned.
    EXPECT_TRUE(runtime_search_for_this_process().folder_variable.empty());
}

TEST(WebViewLoader, TheClientIsToldWhichKindOfRuntimeItIs)
{
    struct Case {
        const char* name;
        bool pinned;
        int runtime_type;
    };
    // 0 and 1 are the numbers the DLL's factory must receive for RuntimeType::installed and
    // RuntimeType::fixed_folder. The fixture starts at -1, so a 0 also proves that the call
    // arrived.
    const Case cases[] = {{"installed", false, 0}, {"pinned folder", true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        PlantedRegistry registry;
        std::wstring variable;
        if (c.pinned) {
            variable = plant_runtime(dir / "fixed", Client::fixture).native();
        } else {
            registry.record(true, installed_runtime(dir, "user", "140.0.3485.54", Client::fixture));
        }
        auto found = find_runtime(registry.search(dir.path(), variable));
        ASSERT_TRUE(found) << found.error();
        auto client = RuntimeClient::load(*found);
        ASSERT_TRUE(client) << client.error();

        // The fixture ignores its last two parameters, so the null options and handler are enough
        // to observe the others.
        EXPECT_EQ(client->create_environment(L"C:\\Users\\player\\AppData\\Local\\orvane", nullptr,
                                             nullptr),
                  S_OK);
        // Asks for the copy that RuntimeClient::load brought into the process and does not load
        // another, so the getters below read the very variables the factory has just set.
        HMODULE module = ::GetModuleHandleW(found->client_dll.c_str());
        ASSERT_NE(module, nullptr);
        // Returns an untyped pointer because the three exports have different signatures; each use
        // casts it to the type declared in the fixture.
        const auto get = [&](const char* name) {
            return reinterpret_cast<void*>(::GetProcAddress(module, name));
        };
        EXPECT_EQ(reinterpret_cast<int (*)()>(get("fixture_runtime_type"))(), c.runtime_type);
        EXPECT_TRUE(reinterpret_cast<BOOL (*)()>(get("fixture_joins"))());
        EXPECT_STREQ(reinterpret_cast<const wchar_t* (*)()>(get("fixture_data_folder"))(),
                     L"C:\\Users\\player\\AppData\\Local\\orvane");
    }
}

TEST(WebViewLoader, AClientThatIsNoDllIsAReasonNotACrash)
{
    test::TempDir dir;
    PlantedRegistry registry;
    // The default client is a file of a few bytes. find_runtime accepts it, since the DLL exists
    // and the folder's name gives the version, so the fault only comes to light in load, which
    // must answer with an error.
    registry.record(true, installed_runtime(dir, "user", "140.0.3485.54"));
    auto found = find_runtime(registry.search());
    ASSERT_TRUE(found) << found.error();

    auto client = RuntimeClient::load(*found);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().rfind("the WebView2 Runtime 140.0.3485.54 cannot be loaded from ", 0),
              0u)
        << client.error();
}

} // namespace
} // namespace orvane::platform::win
