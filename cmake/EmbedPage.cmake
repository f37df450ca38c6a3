# Embeds a page folder into an executable as its asset table (`orvane::page_assets()`).
# The table is regenerated whenever the generator or any of the given inputs changes.
#
#     orvane_embed_page(<target> <page folder> <inputs the folder's content comes from>...)
#
# The generator runs on the build machine. A cross build (Windows) builds it once more
# with the build machine's own compiler, into host/ of the build tree.
if(CMAKE_CROSSCOMPILING)
  find_program(ORVANE_HOST_CXX NAMES c++ g++ REQUIRED)
  set(orvane_host_pack ${CMAKE_BINARY_DIR}/host/orvane-asset-pack)
  add_custom_command(OUTPUT ${orvane_host_pack}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
    COMMAND ${ORVANE_HOST_CXX} -std=c++20 -O2 ${CMAKE_SOURCE_DIR}/tools/asset_pack.cpp -lbrotlienc
            -o ${orvane_host_pack}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/asset_pack.cpp
    COMMENT "Building the asset table generator for the build machine"
    VERBATIM)
  add_custom_target(orvane-asset-pack-host DEPENDS ${orvane_host_pack})
  set(ORVANE_ASSET_PACK ${orvane_host_pack})
  set(ORVANE_ASSET_PACK_DEPENDS orvane-asset-pack-host ${orvane_host_pack})
else()
  set(ORVANE_ASSET_PACK orvane-asset-pack)
  set(ORVANE_ASSET_PACK_DEPENDS orvane-asset-pack)
endif()

function(orvane_embed_page target page_dir)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_page_assets.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${ORVANE_ASSET_PACK} "${page_dir}" "${out}"
    DEPENDS ${ORVANE_ASSET_PACK_DEPENDS} ${ARGN}
    COMMENT "Embedding ${page_dir} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

# The launcher's page: the built ui/ project when there is one, else the shell's own
# stand-in. Sets ORVANE_PAGE_DIR and ORVANE_PAGE_INPUTS in the caller's scope.
function(orvane_find_page)
  set(ORVANE_UI_DIR "${CMAKE_SOURCE_DIR}/ui" CACHE PATH "The page project embedded into the launcher")
  if(EXISTS "${ORVANE_UI_DIR}/package.json")
    find_program(NPM_EXECUTABLE npm REQUIRED)
    if(NOT EXISTS "${ORVANE_UI_DIR}/node_modules")
      message(FATAL_ERROR "${ORVANE_UI_DIR}/node_modules is missing: run scripts/bootstrap")
    endif()
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${ORVANE_UI_DIR}/src/*" "${ORVANE_UI_DIR}/public/*")
    foreach(name index.html package.json package-lock.json vite.config.ts vite.config.js tsconfig.json)
      if(EXISTS "${ORVANE_UI_DIR}/${name}")
        list(APPEND inputs "${ORVANE_UI_DIR}/${name}")
      endif()
    endforeach()
    # Built into this build tree, not ui/dist, so that two presets never write the
    # same folder at once.
    set(dist "${CMAKE_BINARY_DIR}/ui-dist")
    set(stamp "${CMAKE_BINARY_DIR}/ui-dist.stamp")
    add_custom_command(
      OUTPUT "${stamp}"
      COMMAND "${NPM_EXECUTABLE}" --prefix "${ORVANE_UI_DIR}" run build -- --outDir "${dist}" --emptyOutDir
      COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
      DEPENDS ${inputs}
      COMMENT "Building the launcher page (npm run build)"
      VERBATIM)
    set(ORVANE_PAGE_DIR "${dist}" PARENT_SCOPE)
    set(ORVANE_PAGE_INPUTS "${stamp}" PARENT_SCOPE)
    message(STATUS "Launcher page: ${ORVANE_UI_DIR}")
  else()
    set(dir "${CMAKE_SOURCE_DIR}/src/shell/placeholder")
    file(GLOB inputs CONFIGURE_DEPENDS "${dir}/*")
    set(ORVANE_PAGE_DIR "${dir}" PARENT_SCOPE)
    set(ORVANE_PAGE_INPUTS "${inputs}" PARENT_SCOPE)
    message(STATUS "Launcher page: the placeholder (no ui/package.json)")
  endif()
endfunction()
