# Cross-compiling for 64-bit Windows with Debian's mingw-w64 GCC (the posix-thread
# variant, which std::thread needs). The libraries come from scripts/windows-deps; their
# folder is the environment's ORVANE_WINDOWS_DEPS (scripts/test sets it) or the cache
# variable of that name, and without either the script is run here, so that
# `cmake --preset windows` works on its own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVANE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVANE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_MINGW}-windres)
# The gcc- wrappers understand the LTO objects a release build may produce.
set(CMAKE_AR ${ORVANE_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORVANE_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT "$ENV{ORVANE_WINDOWS_DEPS}" STREQUAL "")
  set(ORVANE_WINDOWS_DEPS "$ENV{ORVANE_WINDOWS_DEPS}" CACHE PATH "Cross-built Windows libraries" FORCE)
elseif(ORVANE_WINDOWS_DEPS AND IS_DIRECTORY "${ORVANE_WINDOWS_DEPS}")
  # Given on the command line (scripts/windows-deps itself builds with this file) or
  # found by an earlier configure.
else()
  # Quick when the libraries for the current key are cached; builds them otherwise.
  get_filename_component(orvane_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  message(STATUS "Finding the Windows libraries (scripts/windows-deps; the first run builds them)")
  execute_process(COMMAND "${orvane_root}/scripts/windows-deps"
    OUTPUT_VARIABLE orvane_deps_out RESULT_VARIABLE orvane_deps_status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT orvane_deps_status EQUAL 0)
    message(FATAL_ERROR "scripts/windows-deps failed")
  endif()
  string(REGEX REPLACE ".*\n" "" orvane_deps_out "${orvane_deps_out}")
  set(ORVANE_WINDOWS_DEPS "${orvane_deps_out}" CACHE PATH "Cross-built Windows libraries" FORCE)
endif()
# try_compile projects run this file again: hand them the folder.
set(ENV{ORVANE_WINDOWS_DEPS} "${ORVANE_WINDOWS_DEPS}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_MINGW} "${ORVANE_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# A find_library of zlib would otherwise prefer the import library of its DLL.
set(ZLIB_USE_STATIC_LIBS ON)
