# Every library comes from Debian's packages; scripts/bootstrap installs them. The Windows
# build takes its libraries from scripts/windows-deps instead (cmake/WindowsDependencies.cmake).
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
  return()
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
if(ORVANE_FUZZ)
  # The fuzz build may compile zlib and libzstd from Debian's source packages (below).
  enable_language(C)
endif()
# Compiles a C library of someone else's into the fuzz build from the files given, with
# the tree's coverage and sanitizer instrumentation: against a packaged library a target
# sees only our own few branches, and the fuzzer has nothing to steer the decoder by.
function(orvane_fuzz_c_library target source)
  file(GLOB files ${ARGN})
  if(NOT files)
    message(FATAL_ERROR "${source} holds none of the sources of ${target}")
  endif()
  add_library(${target} STATIC ${files})
  # Someone else's code: its warnings are not ours to fix.
  target_compile_options(${target} PRIVATE -w)
  target_include_directories(${target} SYSTEM PUBLIC ${source})
endfunction()

if(ORVANE_FUZZ AND ORVANE_FUZZ_ZLIB_SOURCE)
  orvane_fuzz_c_library(orvane_fuzz_zlib ${ORVANE_FUZZ_ZLIB_SOURCE} ${ORVANE_FUZZ_ZLIB_SOURCE}/*.c)
  add_library(ZLIB::ZLIB ALIAS orvane_fuzz_zlib)
else()
  find_package(ZLIB REQUIRED)
endif()
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Binary patches between releases (libzstd-dev). The patch code uses zstd's experimental
# API (the frame header, stable buffers), which may change meaning between versions, so
# it is linked statically, as on Windows: the launcher runs the zstd it was built and
# tested with, whatever shared library a later distribution update installs.
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
find_library(ORVANE_ZSTD_STATIC libzstd.a HINTS ${ZSTD_LIBRARY_DIRS} REQUIRED)
set_target_properties(PkgConfig::ZSTD PROPERTIES INTERFACE_LINK_LIBRARIES ${ORVANE_ZSTD_STATIC})
if(ORVANE_FUZZ AND ORVANE_FUZZ_ZSTD_SOURCE)
  set(src ${ORVANE_FUZZ_ZSTD_SOURCE}/lib)
  orvane_fuzz_c_library(orvane_fuzz_libzstd ${src} ${src}/common/*.c ${src}/compress/*.c ${src}/decompress/*.c)
  # The compressor only makes seed inputs (fuzz/make_seeds); no target feeds it fuzzed
  # data, so it is compiled plainly: instrumented, zstd_lazy.c alone took half a minute.
  file(GLOB compressor ${src}/compress/*.c)
  set_source_files_properties(${compressor} PROPERTIES COMPILE_OPTIONS "-fno-sanitize=all;-O1;-g0")
  # The assembly Huffman decoder would be invisible to the instrumentation.
  target_compile_definitions(orvane_fuzz_libzstd PRIVATE ZSTD_DISABLE_ASM)
  set_target_properties(PkgConfig::ZSTD PROPERTIES INTERFACE_LINK_LIBRARIES orvane_fuzz_libzstd
    INTERFACE_INCLUDE_DIRECTORIES ${src})
elseif(ORVANE_FUZZ)
  message(STATUS "Fuzz build with the packaged libzstd (no ORVANE_FUZZ_ZSTD_SOURCE): "
    "the patch target cannot see inside the decoder")
endif()

# RapidJSON is header-only; its package config only exports include directories.
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/reader.h REQUIRED)
add_library(rapidjson INTERFACE)
target_include_directories(rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})
target_compile_definitions(rapidjson INTERFACE RAPIDJSON_HAS_STDSTRING=1)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # RapidJSON 1.1.0's member iterators compare ambiguously under C++20's reversed
  # operators, which clang reports at every loop over an object's members (Tencent/rapidjson
  # issue 1791, fixed upstream by pull request 1667 after 1.1.0). Remove with a newer release.
  target_compile_options(rapidjson INTERFACE -Wno-ambiguous-reversed-operator)
endif()

# cpp-httplib, built by Debian as a library, for the publisher's local mirror server
# (and the test fixtures below).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

if(ORVANE_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# libcurl for the one HTTP client; its trusted roots are embedded at build time.
find_package(CURL REQUIRED)

if(ORVANE_TESTS)
  # cpp-httplib serves the test fixtures; Debian builds it as a library with TLS.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
endif()

# The window: GTK 3 and WebKitGTK 4.1 (the libsoup 3 build). Only the shell library and
# the launcher's main see these.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

# Brotli: the asset-table generator compresses the page at build time, the launcher
# expands a file each time the web view asks for it.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
