# The libraries of the Windows build, under the same target names as on Linux so that the
# rest of the build does not care. Compiled ones come from scripts/windows-deps
# (ORVANE_WINDOWS_DEPS, set by the toolchain file); header-only ones from the Linux -dev
# packages, reached through a folder of links so that /usr/include itself, with the
# Linux C library's headers, never is on the include path.
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)

set(orvane_host_headers ${CMAKE_BINARY_DIR}/host-headers)
foreach(dir tl rapidjson fmt)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing (run scripts/bootstrap)")
  endif()
  file(MAKE_DIRECTORY ${orvane_host_headers})
  file(CREATE_LINK /usr/include/${dir} ${orvane_host_headers}/${dir} SYMBOLIC)
endforeach()

add_library(tl::expected INTERFACE IMPORTED)
target_include_directories(tl::expected SYSTEM INTERFACE ${orvane_host_headers})

add_library(rapidjson INTERFACE)
target_include_directories(rapidjson SYSTEM INTERFACE ${orvane_host_headers})
target_compile_definitions(rapidjson INTERFACE RAPIDJSON_HAS_STDSTRING=1)

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${orvane_host_headers})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)

set(orvane_deps_include ${ORVANE_WINDOWS_DEPS}/include)

# orvane_windows_lib(<target> <library file name> [<link dependency>...])
function(orvane_windows_lib target file)
  find_library(${target}_path NAMES ${file} PATHS ${ORVANE_WINDOWS_DEPS}/lib NO_DEFAULT_PATH REQUIRED)
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${${target}_path})
  target_include_directories(${target} SYSTEM INTERFACE ${orvane_deps_include})
  target_link_libraries(${target} INTERFACE ${ARGN})
endfunction()

orvane_windows_lib(PkgConfig::SODIUM libsodium.a)
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC=1)

orvane_windows_lib(PkgConfig::BROTLICOMMON libbrotlicommon.a)
orvane_windows_lib(PkgConfig::BROTLIDEC libbrotlidec.a PkgConfig::BROTLICOMMON)
orvane_windows_lib(PkgConfig::BROTLIENC libbrotlienc.a PkgConfig::BROTLICOMMON)

# Binary patches between releases.
orvane_windows_lib(PkgConfig::ZSTD libzstd.a)

# curl's own export lists brotli's libraries in an order a static link cannot resolve.
orvane_windows_lib(CURL::libcurl libcurl.a PkgConfig::BROTLIDEC ZLIB::ZLIB ws2_32 crypt32 bcrypt
  secur32 advapi32)
target_compile_definitions(CURL::libcurl INTERFACE CURL_STATICLIB)

# cpp-httplib in its header-only form (the test fixtures and the publisher's server).
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE ${orvane_deps_include})
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32)

if(ORVANE_TESTS)
  find_package(GTest CONFIG REQUIRED PATHS ${ORVANE_WINDOWS_DEPS} NO_DEFAULT_PATH)
  include(GoogleTest)
endif()

# Google Benchmark for bench_manifest (bench/).
if(ORVANE_BENCH)
  find_package(benchmark CONFIG REQUIRED PATHS ${ORVANE_WINDOWS_DEPS} NO_DEFAULT_PATH)
endif()

# The WebView2 SDK's headers for the launcher's window, from scripts/webview2-sdk (a
# NuGet restore, cached apart from the libraries above so that pinning another SDK
# version rebuilds nothing else). scripts/test hands the folder over in
# ORVANE_WEBVIEW2_SDK; a configure by hand runs the script, which is quick once cached.
if(NOT "$ENV{ORVANE_WEBVIEW2_SDK}" STREQUAL "")
  set(ORVANE_WEBVIEW2_SDK "$ENV{ORVANE_WEBVIEW2_SDK}" CACHE PATH "WebView2 SDK headers" FORCE)
elseif(NOT (ORVANE_WEBVIEW2_SDK AND EXISTS "${ORVANE_WEBVIEW2_SDK}/VERSIONS"))
  message(STATUS "Finding the WebView2 SDK (scripts/webview2-sdk; the first run restores it)")
  execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/webview2-sdk"
    OUTPUT_VARIABLE orvane_sdk_out RESULT_VARIABLE orvane_sdk_status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT orvane_sdk_status EQUAL 0)
    message(FATAL_ERROR "scripts/webview2-sdk failed: the Windows launcher needs the WebView2 SDK")
  endif()
  string(REGEX REPLACE ".*\n" "" orvane_sdk_out "${orvane_sdk_out}")
  set(ORVANE_WEBVIEW2_SDK "${orvane_sdk_out}" CACHE PATH "WebView2 SDK headers" FORCE)
endif()
file(READ "${ORVANE_WEBVIEW2_SDK}/include/WebView2EnvironmentOptions.h" orvane_sdk_options)
if(NOT orvane_sdk_options MATCHES "#define CORE_WEBVIEW_TARGET_PRODUCT_VERSION L\"([0-9.]+)\"")
  message(FATAL_ERROR "${ORVANE_WEBVIEW2_SDK}: WebView2EnvironmentOptions.h names no target runtime version")
endif()
# The runtime version the headers were made for. The launcher passes it to the runtime as
# the version it targets, as Microsoft's loader does; it accepts older runtimes (see
# kMinimumRuntime in webview_loader.hpp) and asks them for newer interfaces one by one.
set(ORVANE_WEBVIEW2_SDK_TARGET "${CMAKE_MATCH_1}")
message(STATUS "WebView2 SDK: ${ORVANE_WEBVIEW2_SDK} (targets runtime ${ORVANE_WEBVIEW2_SDK_TARGET})")
# The SDK names Windows headers as Windows spells them; Debian's mingw-w64 headers are
# lower-case on a case-sensitive file system, so a forwarding header bridges the one
# that differs. (WebView2EnvironmentOptions.h needs WRL, which MinGW lacks: only its
# version is read, above.)
set(orvane_sdk_forward ${CMAKE_BINARY_DIR}/webview2-forward)
file(WRITE ${orvane_sdk_forward}/EventToken.h "#include <eventtoken.h>\n")
add_library(orvane::webview2 INTERFACE IMPORTED)
target_include_directories(orvane::webview2 SYSTEM INTERFACE ${orvane_sdk_forward}
  ${ORVANE_WEBVIEW2_SDK}/include)
target_compile_definitions(orvane::webview2 INTERFACE
  ORVANE_WEBVIEW2_SDK_TARGET="${ORVANE_WEBVIEW2_SDK_TARGET}")
