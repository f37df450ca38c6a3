// A runtime client DLL reduced to what the loader looks at: its version resource
// (webview_client_fixture.rc) and the environment factory, which only remembers how it
// was called so that a test can ask.

#include <windows.h>

#include <cwchar>

namespace {

int g_runtime_type = -1;
BOOL g_joins = FALSE;
wchar_t g_data_folder[MAX_PATH] = {};

} // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(BOOL joins, int runtime_type, PCWSTR data_folder,
                                                void*, void*)
{
    g_joins = joins;
    g_runtime_type = runtime_type;
    std::wcsncpy(g_data_folder, data_folder != nullptr ? data_folder : L"", MAX_PATH - 1);
    return S_OK;
}

/// The runtime type of the last call, -1 before any.
extern "C" __declspec(dllexport) int fixture_runtime_type()
{
    return g_runtime_type;
}

/// Whether the last call asked to join a running browser process.
extern "C" __declspec(dllexport) BOOL fixture_joins()
{
    return g_joins;
}

/// The user-data folder of the last call.
extern "C" __declspec(dllexport) const wchar_t* fixture_data_folder()
{
    return g_data_folder;
}
