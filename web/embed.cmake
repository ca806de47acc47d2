# cmake -DDIST=<bundle dir> -DOUT=<file.cpp> -P embed.cmake
# Writes a C++ source that holds every file of the bundle as bytes and lists them for
# EmbeddedDashboard(): index.html as "/", everything in assets/ under "/assets/", each with its
# gzip copy (<file>.gz) when the bundle has one.
file(GLOB assets RELATIVE "${DIST}/assets" "${DIST}/assets/*")
list(FILTER assets EXCLUDE REGEX "\\.gz$")
list(SORT assets)
set(files "index.html")
foreach(a IN LISTS assets)
  list(APPEND files "assets/${a}")
endforeach()

# Appends the bytes of `file` as array `name` to `arrays` and sets `view`, a string_view of them.
function(embed file name label)
  file(READ "${file}" hex HEX)
  file(SIZE "${file}" n)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Lines of 32 bytes keep the generated file readable in a diff tool.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  set(arrays "${arrays}// ${label}\nconst unsigned char ${name}[] = {\n${bytes}0};\n\n" PARENT_SCOPE)
  set(view "std::string_view(reinterpret_cast<const char*>(${name}), ${n})" PARENT_SCOPE)
endfunction()

set(arrays "")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  get_filename_component(ext "${f}" LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  else()
    message(FATAL_ERROR "embed.cmake: no media type for ${f}")
  endif()
  if(f STREQUAL "index.html")
    set(path "/")
  else()
    set(path "/${f}")
  endif()
  embed("${DIST}/${f}" "kFile${i}" "${f}")
  set(body "${view}")
  set(gzip "std::string_view()")
  if(EXISTS "${DIST}/${f}.gz")
    embed("${DIST}/${f}.gz" "kGzip${i}" "${f}.gz")
    set(gzip "${view}")
  endif()
  string(APPEND table "    {\"${path}\", \"${type}\",\n     ${body},\n     ${gzip}},\n")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE "${OUT}.tmp" "// Generated from web/ at build time; do not edit.
#include \"web/dashboard_files.h\"

namespace morva::web {
namespace {

${arrays}const StaticFile kFiles[] = {
${table}};

}  // namespace

std::span<const StaticFile> EmbeddedDashboard() { return kFiles; }

}  // namespace morva::web
")
file(RENAME "${OUT}.tmp" "${OUT}")
