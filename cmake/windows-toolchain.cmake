# Cross-compiling for 64-bit Windows with Debian's mingw-w64 GCC (the posix-thread
# variant, which std::thread needs). The libraries come from scripts/windows-deps; their
# folder is ORVANE_WINDOWS_DEPS (a cache variable or the environment), and when neither
# names it the script is run here, so that `cmake --preset windows` works on its own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVANE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVANE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_MINGW}-windres)
# The gcc- wrappers understand the LTO objects a release build may produce.
set(CMAKE_AR ${ORVANE_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORVANE_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT ORVANE_WINDOWS_DEPS AND DEFINED ENV{ORVANE_WINDOWS_DEPS})
  set(ORVANE_WINDOWS_DEPS "$ENV{ORVANE_WINDOWS_DEPS}")
endif()
if(NOT ORVANE_WINDOWS_DEPS)
  get_filename_component(orvane_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  message(STATUS "Building the Windows libraries (scripts/windows-deps; cached after the first run)")
  execute_process(COMMAND "${orvane_root}/scripts/windows-deps"
    OUTPUT_VARIABLE orvane_deps_out RESULT_VARIABLE orvane_deps_status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT orvane_deps_status EQUAL 0)
    message(FATAL_ERROR "scripts/windows-deps failed")
  endif()
  string(REGEX REPLACE ".*\n" "" orvane_deps_out "${orvane_deps_out}")
  set(ORVANE_WINDOWS_DEPS "${orvane_deps_out}" CACHE PATH "Cross-built Windows libraries")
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
