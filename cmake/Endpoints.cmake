# Where the launcher finds its service. Development builds point at loopback so that
# nothing built here can reach beyond this machine; a release build must name every
# endpoint and the publisher's manifest key explicitly.
option(ORVANE_RELEASE "Build with the service's real endpoints" OFF)
set(ORVANE_MIRRORS "" CACHE STRING "Update mirror base URLs, separated by ';' (release builds)")
set(ORVANE_SITE_BASE "" CACHE STRING "Web site base URL, scheme and host, no trailing '/' (release builds)")
set(ORVANE_GAME_SERVER "" CACHE STRING "Game server host name or address (release builds)")
set(ORVANE_MANIFEST_KEY "" CACHE STRING "Publisher's Ed25519 public key, 64 hexadecimal digits")

if(ORVANE_RELEASE)
  foreach(var ORVANE_MIRRORS ORVANE_SITE_BASE ORVANE_GAME_SERVER ORVANE_MANIFEST_KEY)
    if("${${var}}" STREQUAL "")
      message(FATAL_ERROR "A release build needs ${var}")
    endif()
  endforeach()
  set(orvane_mirrors "${ORVANE_MIRRORS}")
  set(orvane_site_base "${ORVANE_SITE_BASE}")
  set(orvane_game_server "${ORVANE_GAME_SERVER}")
else()
  set(orvane_mirrors "http://127.0.0.1:27001;http://127.0.0.1:27002")
  set(orvane_site_base "http://127.0.0.1:27003")
  set(orvane_game_server "127.0.0.1")
  foreach(var ORVANE_MIRRORS ORVANE_SITE_BASE ORVANE_GAME_SERVER)
    if(NOT "${${var}}" STREQUAL "")
      message(WARNING "${var} is ignored unless ORVANE_RELEASE is ON; this build uses loopback endpoints")
    endif()
  endforeach()
endif()

string(TOLOWER "${ORVANE_MANIFEST_KEY}" orvane_manifest_key)
# CMake's regular expressions have no {n} repetition: the length is checked on its own.
string(LENGTH "${orvane_manifest_key}" orvane_manifest_key_length)
if(orvane_manifest_key STREQUAL "")
  message(WARNING "No ORVANE_MANIFEST_KEY configured: this launcher will refuse every manifest")
elseif(NOT orvane_manifest_key MATCHES "^[0-9a-f]+$" OR NOT orvane_manifest_key_length EQUAL 64)
  message(FATAL_ERROR "ORVANE_MANIFEST_KEY must be 64 hexadecimal digits")
endif()

set(orvane_mirror_list "")
foreach(mirror IN LISTS orvane_mirrors)
  if(NOT mirror MATCHES "^https?://[^/]+(/.*[^/])?$")
    message(FATAL_ERROR "Mirror URL '${mirror}' must be http(s)://host[/path] without a trailing '/'")
  endif()
  string(APPEND orvane_mirror_list "\"${mirror}\", ")
endforeach()
if(NOT orvane_site_base MATCHES "^https?://[^/]+$")
  message(FATAL_ERROR "ORVANE_SITE_BASE must be scheme and host without a trailing '/'")
endif()

option(ORVANE_DEVTOOLS "Allow the web inspector and context menu in the launcher's window" OFF)
if(ORVANE_DEVTOOLS AND ORVANE_RELEASE)
  message(FATAL_ERROR "A release build cannot have ORVANE_DEVTOOLS")
endif()
if(ORVANE_DEVTOOLS)
  set(orvane_devtools true)
else()
  set(orvane_devtools false)
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.hpp.in
               ${CMAKE_BINARY_DIR}/generated/orvane/build_config.hpp @ONLY)

# A moment the launcher was certainly built after: SOURCE_DATE_EPOCH when the build sets
# one (reproducible builds), else the time of the commit it is built from. A clock that
# reads earlier is wrong beyond doubt. In a header of its own, so a new commit rebuilds
# one file.
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(orvane_built_after "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(orvane_built_after 0)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE orvane_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE orvane_git_result ERROR_QUIET)
    if(orvane_git_result EQUAL 0 AND orvane_commit_time MATCHES "^[0-9]+$")
      set(orvane_built_after ${orvane_commit_time})
    endif()
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/built_after.hpp.in
               ${CMAKE_BINARY_DIR}/generated/orvane/built_after.hpp @ONLY)
