# Turns a tree of files into a C++ source holding them as byte arrays.
#   cmake -DSRC_DIR=<dir> -DOUT=<file.cpp> -DFUNC=<function name> -P embed_files.cmake
# The function returns const std::vector<ambrel::EmbeddedFile>& in lexical
# order of the relative paths.
file(GLOB_RECURSE files RELATIVE ${SRC_DIR} ${SRC_DIR}/*)
list(SORT files)
set(out "// Generated from ${SRC_DIR}; do not edit.\n#include \"site/public_folder.h\"\n\nnamespace ambrel {\nnamespace {\n")
set(table "")
set(i 0)
foreach(f ${files})
  file(READ ${SRC_DIR}/${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND out "const unsigned char f${i}[] = {${bytes}0};\n")
  string(APPEND table "      {\"${f}\", std::string_view(reinterpret_cast<const char*>(f${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND out "}  // namespace\n\nconst std::vector<EmbeddedFile>& ${FUNC}() {\n  static const std::vector<EmbeddedFile> files = {\n${table}  };\n  return files;\n}\n\n}  // namespace ambrel\n")
file(WRITE ${OUT}.tmp "${out}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)
