# Writes a C++ file holding the window icons' PNG bytes, for the launcher's window:
#     cmake -DOUT=<file.cpp> -DFILES=<a.png;b.png> -P EmbedIcons.cmake
# run by add_custom_command in src/CMakeLists.txt whenever an icon changes.
set(body "")
set(list "")
set(n 0)
foreach(file IN LISTS FILES)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kIcon${n}[${size}] = {${bytes}};\n")
  string(APPEND list "        std::string_view(reinterpret_cast<const char*>(kIcon${n}), ${size}),\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the icons folder by cmake/EmbedIcons.cmake; do not edit.
#include \"shell/window_icons.hpp\"

namespace orvane {
namespace {
${body}} // namespace

std::vector<std::string_view> window_icons()
{
    return {
${list}    };
}

} // namespace orvane
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
