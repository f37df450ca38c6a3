# Writes the Mozilla root set shipped by Debian's ca-certificates package into a C++
# source, so the launcher trusts exactly these roots and never the machine's store
# (which may hold locally added authorities, e.g. an interception proxy's).
# Inputs: CA_DIR (folder of .crt files), OUTPUT (the .cpp to write).
file(GLOB certs "${CA_DIR}/*.crt")
list(SORT certs)
list(LENGTH certs count)
if(count LESS 100)
  message(FATAL_ERROR "Only ${count} root certificates in ${CA_DIR}; is ca-certificates installed?")
endif()
set(bundle "")
foreach(cert IN LISTS certs)
  file(READ "${cert}" pem)
  string(APPEND bundle "${pem}")
  if(NOT pem MATCHES "\n$")
    string(APPEND bundle "\n")
  endif()
endforeach()
if(bundle MATCHES "\\)pem\"")
  message(FATAL_ERROR "A certificate file contains the raw string delimiter")
endif()
file(WRITE "${OUTPUT}.new"
"// Generated from ${CA_DIR} (${count} certificates) by cmake/embed_ca.cmake.
#include \"base/http_roots.hpp\"

namespace orvane::http {

std::string_view embedded_roots() noexcept
{
    static constexpr char kRoots[] = R\"pem(${bundle})pem\";
    return {kRoots, sizeof kRoots - 1};
}

} // namespace orvane::http
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
