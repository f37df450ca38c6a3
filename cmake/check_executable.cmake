# Checks a Windows executable the way a player's machine sees it:
#     cmake -DOBJDUMP=<objdump> -DEXE=<file.exe> -DSUBSYSTEM=<gui|console> -P check_executable.cmake
# It must be a 64-bit PE (PE32+) of the given subsystem that imports only DLLs every
# Windows 10 has, so that the one file runs with nothing beside it.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed")
endif()
if(NOT dump MATCHES "file format pei-x86-64" OR NOT dump MATCHES "Magic[\t ]+020b")
  message(FATAL_ERROR "${EXE} is not a 64-bit PE (PE32+)")
endif()
if(SUBSYSTEM STREQUAL "gui")
  set(expected "00000002")
else()
  set(expected "00000003")
endif()
if(NOT dump MATCHES "Subsystem[\t ]+${expected}")
  string(REGEX MATCH "Subsystem[^\n]*" found "${dump}")
  message(FATAL_ERROR "${EXE}: expected the ${SUBSYSTEM} subsystem, found '${found}'")
endif()
# Windows' own DLLs; the C runtime is msvcrt, which every Windows carries.
set(system advapi32 bcrypt comctl32 comdlg32 crypt32 dwmapi gdi32 kernel32 msvcrt ole32 oleaut32 rpcrt4
  secur32 shcore shell32 shlwapi user32 uxtheme version ws2_32 ntdll)
string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
if(names STREQUAL "")
  message(FATAL_ERROR "${EXE}: no imports found in objdump's output")
endif()
set(foreign "")
foreach(entry IN LISTS names)
  string(REGEX REPLACE "DLL Name: ([^\n]+)" "\\1" dll "${entry}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" lower)
  string(REGEX REPLACE "\\.dll$" "" base "${lower}")
  if(NOT base IN_LIST system AND NOT base MATCHES "^api-ms-win-")
    list(APPEND foreign "${dll}")
  endif()
  list(APPEND imported "${dll}")
endforeach()
if(foreign)
  message(FATAL_ERROR "${EXE} imports DLLs that are not part of Windows: ${foreign}")
endif()
# Functions newer than the first Windows 10 (1507), which the manifest claims: an import
# of one stops the program from loading there without a word, so the code looks them up
# at run time instead.
set(newer GetDpiForSystem GetDpiForWindow GetSystemMetricsForDpi AdjustWindowRectExForDpi
  SetThreadDpiAwarenessContext GetDpiForMonitor SetThreadDescription GetThreadDescription)
foreach(name IN LISTS newer)
  if(dump MATCHES "[\t ]${name}[\r\n]")
    message(FATAL_ERROR "${EXE} imports ${name}, which Windows 10 before 1607 lacks: look it up at run time")
  endif()
endforeach()
message(STATUS "${EXE}: PE32+, ${SUBSYSTEM} subsystem, imports ${imported}")
