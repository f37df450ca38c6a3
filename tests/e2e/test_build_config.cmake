# Writes the build settings of the launcher the update tests run: loopback endpoints of
# their own and the public half of a signing key made for this build tree only, so
# that no private key is ever part of the sources.
#   cmake -DPUBLISH=<orvane-publish> [-DEMULATOR=<how to run it>] -DKEY=<key file> -DTEMPLATE=<build_config.hpp.in>
#         -DOUTPUT=<header> -DPROJECT_VERSION=<x.y.z> -P test_build_config.cmake
if(NOT EXISTS "${KEY}")
  execute_process(COMMAND ${EMULATOR} "${PUBLISH}" keygen "${KEY}" OUTPUT_QUIET RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "orvane-publish keygen ${KEY} failed")
  endif()
endif()
execute_process(COMMAND ${EMULATOR} "${PUBLISH}" pubkey "${KEY}" OUTPUT_VARIABLE orvane_manifest_key
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "orvane-publish pubkey ${KEY} failed")
endif()
set(orvane_mirror_list "\"http://127.0.0.1:27101\", \"http://127.0.0.1:27102\", ")
set(orvane_site_base "http://127.0.0.1:27103")
set(orvane_game_server "127.0.0.1")
set(orvane_devtools false)
configure_file("${TEMPLATE}" "${OUTPUT}.new" @ONLY)
# Only a changed header rebuilds the launcher.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
