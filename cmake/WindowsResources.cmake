# Windows resources for an executable: the version resource (the launcher's version),
# the application manifest and, for the launcher, its icon as resource 32512, the
# number Windows' shell and the window class take as the program's icon.
#
#     orvane_windows_resources(<target> DESCRIPTION <text> [ICON] [PER_MONITOR_DPI])
function(orvane_windows_resources target)
  cmake_parse_arguments(ARG "ICON;PER_MONITOR_DPI" "DESCRIPTION;VERSION" "" ${ARGN})
  if(NOT ARG_VERSION)
    set(ARG_VERSION ${PROJECT_VERSION})
  endif()
  string(REGEX MATCHALL "[0-9]+" version_parts "${ARG_VERSION}")
  list(GET version_parts 0 major)
  list(GET version_parts 1 minor)
  list(GET version_parts 2 patch)
  set(ORVANE_RC_NAME ${target})
  set(ORVANE_RC_FILE ${target}.exe)
  set(ORVANE_RC_DESCRIPTION "${ARG_DESCRIPTION}")
  set(ORVANE_RC_VERSION4 "${major}.${minor}.${patch}.0")
  set(ORVANE_RC_VERSION_COMMAS "${major},${minor},${patch},0")
  set(ORVANE_RC_DPI "")
  if(ARG_PER_MONITOR_DPI)
    # Per-monitor (version 2) where Windows knows it, per-monitor before that: the
    # window keeps its logical size, sharp, on every monitor.
    set(ORVANE_RC_DPI "      <dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>
      <dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2, PerMonitor</dpiAwareness>
")
  endif()
  set(ORVANE_RC_ICON "")
  if(ARG_ICON)
    set(ORVANE_RC_ICON "32512 ICON \"${PROJECT_SOURCE_DIR}/icons/icon.ico\"")
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  set(ORVANE_RC_MANIFEST ${dir}/${target}.exe.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/app.manifest.in ${ORVANE_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/resources.rc.in ${dir}/resources.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/resources.rc)
  # windres reads the manifest and the icon by name: rebuild when either changes.
  set_source_files_properties(${dir}/resources.rc PROPERTIES OBJECT_DEPENDS
    "${ORVANE_RC_MANIFEST};${PROJECT_SOURCE_DIR}/icons/icon.ico")
endfunction()
