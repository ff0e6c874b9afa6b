# Writes OUT, a C++ source that carries every entry of the directory DIR: the name of each file
# and directory, and the bytes of each file. Run at build time with
#   cmake -DDIR=<dir> -DOUT=<file.cc> -P embed_migrations.cmake
# The program lists and reads its schema files from this table (embedded.h).
file(GLOB entries RELATIVE "${DIR}" LIST_DIRECTORIES true "${DIR}/*")
list(SORT entries)

set(arrays "")
set(table "")
set(i 0)
foreach(name IN LISTS entries)
  if(name MATCHES "[\"\\\\]" OR name MATCHES "[\r\n]")
    message(FATAL_ERROR "migration entry name cannot be embedded: ${name}")
  endif()
  if(IS_DIRECTORY "${DIR}/${name}")
    string(APPEND table "    {\"${name}\", {}, true},\n")
  else()
    file(READ "${DIR}/${name}" hex HEX)
    string(LENGTH "${hex}" hex_len)
    math(EXPR size "${hex_len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND arrays "const unsigned char kData${i}[] = {${bytes}0x00};\n")
    string(APPEND table
      "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kData${i}), ${size}), false},\n")
  endif()
  math(EXPR i "${i} + 1")
endforeach()

set(content "// Generated from ${DIR} by embed_migrations.cmake. Do not edit.
#include \"internal/store/embedded.h\"

namespace cvn::store::embedded {
namespace {
${arrays}}  // namespace

const File kMigrationFiles[] = {
${table}    {{}, {}, false},
};
const std::size_t kMigrationFileCount = ${i};

}  // namespace cvn::store::embedded
")

file(WRITE "${OUT}" "${content}")
