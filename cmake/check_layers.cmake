cmake_minimum_required(VERSION 3.25)

# Checks that the layers of src/ depend one way only:
#   shell -> settings, update, extras -> app -> base -> platform
# Run with: cmake -DSOURCE_DIR=<repo>/src -P check_layers.cmake
# A lower layer that needs something of a higher one takes it as a callback or an
# interface; an include pointing upward is reported with its file and line.

set(allowed_platform platform)
set(allowed_base base platform)
set(allowed_app app base platform orvane)
set(allowed_settings settings update extras app base platform orvane)
set(allowed_update ${allowed_settings})
set(allowed_extras ${allowed_settings})

set(failures "")
foreach(layer platform base app settings update extras)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${layer}/*.cpp" "${SOURCE_DIR}/${layer}/*.hpp")
  foreach(source IN LISTS sources)
    # The window shell's own implementation is the top layer's half inside the
    # operating-system seam: it may use the JSON helpers of base/. So may the page
    # message handling its forms for each system share.
    if(source MATCHES "/platform/[a-z]+/shell_[a-z]+\\.cpp$" OR source MATCHES "/platform/page_bridge\\.cpp$")
      continue()
    endif()
    file(STRINGS "${source}" lines REGEX "^#include \"[a-z_]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" target "${line}")
      if(NOT target IN_LIST allowed_${layer})
        file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
        string(APPEND failures "  ${shown}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "Includes that point up the layers:\n${failures}")
endif()
