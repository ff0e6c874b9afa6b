# Writes OUT, a C++ source that carries the files of the directory DIR as a table of name and bytes.
# Run at build time with
#   cmake -DDIR=<dir> -DOUT=<file.cc> -DHEADER=<header> -DNAMESPACE=<ns> -DTABLE=<name>
#         -DCOUNT=<name> -DWHAT=<what an entry is, for errors> [-DRECURSE=ON] -P embed_files.cmake
# HEADER declares, in NAMESPACE, the entry type `File`, the table TABLE (which ends with an entry
# whose name is empty) and COUNT, the number of entries before that end.
# With RECURSE, every file below DIR is an entry named by its path relative to DIR ("/" between
# the parts), `File` is {name, bytes}, and a missing DIR gives an empty table. Without it, every
# entry directly in DIR is one, directories included, and `File` is {name, bytes, is_directory}.
# The source is rewritten only when it changed, so unchanged files recompile nothing.
foreach(arg DIR OUT HEADER NAMESPACE TABLE COUNT WHAT)
  if(NOT DEFINED ${arg})
    message(FATAL_ERROR "embed_files.cmake: ${arg} is required")
  endif()
endforeach()

set(entries "")
if(RECURSE)
  if(IS_DIRECTORY "${DIR}")
    file(GLOB_RECURSE entries RELATIVE "${DIR}" "${DIR}/*")
  endif()
  set(end_entry "{{}, {}}")
else()
  file(GLOB entries RELATIVE "${DIR}" LIST_DIRECTORIES true "${DIR}/*")
  set(end_entry "{{}, {}, false}")
endif()
list(SORT entries)

set(arrays "")
set(table "")
set(i 0)
foreach(name IN LISTS entries)
  if(name MATCHES "[\"\\\\]" OR name MATCHES "[\r\n]")
    message(FATAL_ERROR "${WHAT} name cannot be embedded: ${name}")
  endif()
  if(NOT RECURSE AND IS_DIRECTORY "${DIR}/${name}")
    string(APPEND table "    {\"${name}\", {}, true},\n")
  else()
    file(READ "${DIR}/${name}" hex HEX)
    string(LENGTH "${hex}" hex_len)
    math(EXPR size "${hex_len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND arrays "const unsigned char kData${i}[] = {${bytes}0x00};\n")
    set(directory_flag "")
    if(NOT RECURSE)
      set(directory_flag ", false")
    endif()
    string(APPEND table
      "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kData${i}), ${size})${directory_flag}},\n")
  endif()
  math(EXPR i "${i} + 1")
endforeach()

set(content "// Generated from ${DIR} by embed_files.cmake. Do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {
${arrays}}  // namespace

const File ${TABLE}[] = {
${table}    ${end_entry},
};
const std::size_t ${COUNT} = ${i};

}  // namespace ${NAMESPACE}
")

file(WRITE "${OUT}.tmp" "${content}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
