# cmake -DDIST=<bundle dir> -DOUT=<file.cpp> -P embed.cmake
# Writes a C++ source that holds every file of the bundle as bytes and lists them for
# EmbeddedDashboard(): index.html as "/", everything in assets/ under "/assets/".
file(GLOB assets RELATIVE "${DIST}/assets" "${DIST}/assets/*")
list(SORT assets)
set(files "index.html")
foreach(a IN LISTS assets)
  list(APPEND files "assets/${a}")
endforeach()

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
  file(READ "${DIST}/${f}" hex HEX)
  file(SIZE "${DIST}/${f}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Lines of 32 bytes keep the generated file readable in a diff tool.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "// ${f}\nconst unsigned char kFile${i}[] = {\n${bytes}0};\n\n")
  string(APPEND table "    {\"${path}\", \"${type}\", std::string_view(reinterpret_cast<const char*>(kFile${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE "${OUT}.tmp" "// Generated from web/ at build time; do not edit.
#include \"internal/api/static_assets.h\"

namespace morva::api {
namespace {

${arrays}const StaticFile kFiles[] = {
${table}};

}  // namespace

std::span<const StaticFile> EmbeddedDashboard() { return kFiles; }

}  // namespace morva::api
")
file(RENAME "${OUT}.tmp" "${OUT}")
