# Writes OUT, a C++ source that carries every file under the directory DIR (the built web front
# end): its path relative to DIR, with "/" between the parts, and its bytes. Run at build time with
#   cmake -DDIR=<dir> -DOUT=<file.cc> -P embed_frontend.cmake
# A missing DIR gives an empty table. The program serves the front end from this table
# (embedded_frontend.h).
set(entries "")
if(IS_DIRECTORY "${DIR}")
  file(GLOB_RECURSE entries RELATIVE "${DIR}" "${DIR}/*")
  list(SORT entries)
endif()

set(arrays "")
set(table "")
set(i 0)
foreach(name IN LISTS entries)
  if(name MATCHES "[\"\\\\]" OR name MATCHES "[\r\n]")
    message(FATAL_ERROR "front-end file name cannot be embedded: ${name}")
  endif()
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kData${i}[] = {${bytes}0x00};\n")
  string(APPEND table
    "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kData${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(content "// Generated from ${DIR} by embed_frontend.cmake. Do not edit.
#include \"internal/httpapi/embedded_frontend.h\"

namespace cvn::httpapi::embedded {
namespace {
${arrays}}  // namespace

const File kFrontEndFiles[] = {
${table}    {{}, {}},
};
const std::size_t kFrontEndFileCount = ${i};

}  // namespace cvn::httpapi::embedded
")

file(WRITE "${OUT}.tmp" "${content}")
# Rewrites the source only when it changed, so an unchanged front end recompiles nothing.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
